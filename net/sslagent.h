/* net/sslagent.h - the SSL agent "ARKSSL": serves HTTPS beside the HTTP agent. Its
 * thread "main" opens the HTTPS port on SSL_OPEN (the SSL configuration file, see
 * net/sslconfig.h), accepts connections and reloads the certificates on RESTART without
 * dropping open connections (a changed port is opened then, and the old one closed). Each connection has a thread of its own that does the
 * TLS handshake without blocking anyone (driven by the socket agent's INPUT and OUTPUT
 * answers, with a time-out and a limit on handshakes in progress), hands the connection
 * to the HTTP agent with SSL_ACCEPT and then serves its SSL_READ_REQUEST,
 * SSL_WRITE_REQUEST, SSL_PUT_SLICE and SSL_CLOSE. The agent owns the TLS state, the
 * buffers of its threads and, from SSL_ACCEPT to SSL_CLOSE, the connection's socket,
 * which it closes after its close_notify. An SSL_PUT_SLICE may carry a fifth field
 * ("qsqqq"): the handle of the file, opened by the requester before its status line went;
 * the agent sends from it and closes it, also when the slice fails or is refused. */
#pragma once
#include <cstdint>

// A value of the main configuration ("server:timeout"), with its built-in default.
using ssl_setting_lookup = const char* (*)(const char* key);

// Declares ARKSSL (once), its methods and its thread "main". The main configuration's
// server:ipaddress, server:timeout and server:portbase1, 2, ... are read through
// `lookup`. 0; -1 when the agent or its thread cannot be made.
int ssl_init(ssl_setting_lookup lookup);

// Connections whose handshake is in progress; the HTTPS port when open (0 when closed).
// For statistics and tests.
[[nodiscard]] uint32_t ssl_pending_handshakes();
[[nodiscard]] uint16_t ssl_port();
