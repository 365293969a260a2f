/* util/notify.h - readiness messages to the service manager: one datagram per state
 * change ("READY=1", "RELOADING=1", "STOPPING=1") to the Unix socket named by the
 * environment variable NOTIFY_SOCKET (a path, or "@name" for the abstract namespace).
 * Without that variable nothing is sent. Owns nothing between calls. */
#pragma once

// Sends `state` (lines of NAME=VALUE) as one datagram; never blocks. 1 when sent, 0 when
// no socket is named, -1 when the socket cannot be reached or the name is not usable.
int service_notify(const char* state);

// The server listens (again): "READY=1" with a status line.
void service_ready();
// A restart has begun: "RELOADING=1" with the monotonic time it began.
void service_reloading();
// The server is ending: "STOPPING=1".
void service_stopping();
