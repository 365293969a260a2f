/* http/logs.h - the access, error and server logs of the HTTP agent: a log binding
 * ties one log of a virtual host to the log thread (of arklog, or of the extended
 * log agent ovxlog when it is present) that writes its file; log records are sent
 * to that thread as events; files are cycled at start-up and on refresh ticks.
 * A binding owns its path; the binding that created a log thread (`opened`) is the
 * one that cycles and closes it. Log threads belong to their agents. */
#pragma once
#include <cstddef>
#include <cstdint>

#include "kernel/kernel.h"
#include "util/symbols.h"

struct http_thread;

struct log_binding {
    QueueId queue;     // the log thread's queue; NULL_QUEUE_ID when the log is disabled
    char* path;        // owned: the log file's path
    int16_t opened;    // this binding created (or took over) the log thread
    int16_t extended;  // the extended log agent serves this log
};

// Fills `binding` for the section "accesslog" or "errorlog" of a host's configuration:
// the path is section:filename in server:log-dir; a disabled log gets the null queue.
// An enabled log takes the log thread named by the path, creating it (after cycling the
// file when it is due at start-up) and opening it for appending without time stamps;
// with the extended log agent declared and section:extended "1", the ovxlog thread of
// that path is used instead and sent "OPEN". A log thread that exists but that no
// binding of the current virtual hosts owns is opened again and owned by this binding.
// False only when memory is short for the path (the binding is then disabled).
bool open_log_binding(const symbol_table* config, const char* section, log_binding* binding);
// Sends "CLOSE" to the binding's log thread when it owns it; frees the path; disables it.
void close_log_binding(log_binding* binding);

// `text` as it may stand between the quotes of a log line: a double quote, a backslash and
// every byte below 0x20 or from 0x7f up are written as \xHH, so that nothing a client sends
// can end a field or a line. Cut at a whole character to fit `size` bytes (`out`); returns `out`.
const char* log_escaped(const char* text, char* out, std::size_t size);

// The access and error records of the response just built for the connection thread.
void write_log_records(Thread* thread);
// The extended record ("LOG") of the response to the binding's ovxlog thread.
void send_extended_record(http_thread* context, const log_binding* binding, QueueId reply_to);

// "CYCLE" to the owned log threads (plain and extended) of one host that are due under the
// section's cycle mode (not at start-up); an extended log's periods begin at its
// cycle-time (and cycle-day for weekly and monthly).
void cycle_host_logs(const symbol_table* config, const log_binding* access_log,
                     const log_binding* error_log);
// "CYCLE" to the server log thread when the server log is enabled and due.
void cycle_server_log();
// Both: every virtual host, then the server log.
void cycle_logs();

// Calls `visit` with the queue and path of every log file the virtual hosts own (`extended`
// when an ovxlog thread writes it), then of the server log when it is enabled.
void for_each_log_file(void (*visit)(QueueId queue, const char* path, bool extended, void* data), void* data);
// To every log thread of for_each_log_file "APPEND" (with no name: the thread's own file),
// or "REOPEN" to an extended one, so that each opens its file afresh after the records
// already queued (log rotation).
void reopen_logs();

// `file` placed in the directory named by the key server:log-dir of `config`; a static
// buffer until the next call. The directory is created when it does not exist.
const char* log_file_path(const symbol_table* config, const char* file);
