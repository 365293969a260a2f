// The modules both roles of the HTTP agent share: how a thread ends. A thread ends by
// its role (end_by_role); a connection closes its socket and frees what it holds
// (close_connection), after its pending socket requests are flushed.
#include <cstdio>
#include <cstring>

#include "http/actions.h"
#include "http/events.h"
#include "http/http.h"
#include "http/vhosts.h"
#include "kernel/message.h"
#include "net/socklayer.h"
#include "util/files.h"
#include "util/notify.h"

void report_socket_error(Thread* thread) {
    http_thread* c = context_of(thread);
    const Event* event = thread->current_event;
    const char* text = "";
    if (event && event->body && event->body_size > 0 && std::memchr(event->body, 0, event->body_size)) {
        text = static_cast<const char*>(static_cast<const void*>(event->body));
    }
    report_error("arkhttp: error on socket %d: %s", static_cast<int>(c->socket), text);
}

void end_by_role(Thread* thread) { next_event = context_of(thread)->role; }

void notify_stopping(Thread* thread) {
    if (context_of(thread)->role == HTTP_ROLE_MASTER) service_stopping();
}

void close_connection(Thread* thread) {
    http_thread* c = context_of(thread);
    heap_free_ptr(&c->buffer);
    heap_free_ptr(&c->ssl_user);
    heap_free_ptr(&c->reply_body);
    heap_free_ptr(&c->realm_url);
    if (c->socket != 0) {
        // A connection of the SSL agent is closed by that agent, after its close_notify.
        // One whose sending side is shut (its last answer went with WRITEF, or it drained)
        // needs only the close.
        if (!c->is_ssl) {
            auto s = static_cast<sock_t>(c->socket);
            (void)(c->send_shut ? close_shut_socket(s) : close_socket(s));
        }
        c->socket = 0;
    }
    close_response_file(c);
    release_spooling(c);
    hosts_release(c);
    if (c->body_file) {  // a body cut short: request_reset deletes its file
        file_close(c->body_file);
        c->body_file = nullptr;
    }
    if (c->role == HTTP_ROLE_CLIENT && http_state.connections_current > 0) http_state.connections_current--;
    if (c->is_ssl) post_empty_text(c->ssl_queue, "SSL_CLOSE");
    request_reset(&c->request);
    next_event = EVENT_TERMINATE;
}

void flush_socket_requests(Thread* thread) {
    http_thread* c = context_of(thread);
    uint16_t length = message_put_descriptor(http_state.message_buffer, "q", c->socket);
    // Sent as the thread's own: only its requests go; a transfer thread still sending on
    // the socket hears SOCK_CLOSED once the socket is closed, and ends.
    (void)send_message(http_state.socket_queue, thread->queue->id, "FLUSH", http_state.message_buffer, length);
}
