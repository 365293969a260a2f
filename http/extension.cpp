// Extension agents: registration with the master, the request handed to an extension's
// thread "main", and its answers turned into the response.
#include <cstdio>
#include <cstring>

#include "http/actions.h"
#include "http/events.h"
#include "http/http.h"
#include "http/vhosts.h"
#include "kernel/message.h"
#include "request/cgi.h"
#include "request/defaults.h"
#include "request/resolve.h"
#include "request/publish.h"
#include "request/response.h"
#include "util/dates.h"
#include "util/strings.h"
#include "util/symbols.h"

namespace {

// Most body bytes put in one "WRITE" (the message buffer holds them with the other fields).
constexpr uint16_t WRITE_CHUNK = 32000;

// "host:path" for the extension table: host (or "<any>"), the path without one leading "/",
// lower-cased. False when it does not fit.
bool extension_key(const char* host, const char* path, char* key, std::size_t size) {
    // A null or empty host becomes the default name, so "" and "/Admin" give "<any>:admin".
    // Install and cancel both build their key here, and so agree on case and slash.
    if (!host || !*host) host = DEFAULT_HOST_NAME;
    if (!path) path = "";
    // One slash only is dropped: "//a" is kept as "/a".
    if (*path == '/') ++path;
    int n = std::snprintf(key, size, "%s:%s", host, path);
    // snprintf returns the length the whole key needs, so a cut key shows as n >= size. With 512
    // bytes, host and path together may have 510 characters, beside the ":" and the closing zero.
    if (n < 0 || static_cast<std::size_t>(n) >= size) return false;
    string_lower(key);
    return true;
}

// Gives the current event only when it has a body of at least one byte, so callers need a single
// null check before they decode with body_size as the bound.
const Event* body_of(const Thread* thread) {
    const Event* event = thread->current_event;
    return event && event->body && event->body_size ? event : nullptr;
}

// Decodes one text of the current event into a new string (null when absent or short of memory).
char* decode_text(const Thread* thread) {
    const Event* event = body_of(thread);
    char* text = nullptr;
    if (!event || message_get_sized(event->body, event->body_size, "s", &text) != 0) return nullptr;
    // A decode that succeeds without a string gives "", which keeps an empty text apart from the
    // null of a failure.
    return text ? text : heap_strdup(nullptr, "");
}

}  // namespace

// Makes two entries for a registration: "host:path" with the agent's name as its value, and the
// host alone with an empty value. The host entry keeps the case it was sent in, while the key is
// lower-cased. Without a table or a readable body nothing is registered.
void install_extension(Thread* thread) {
    const Event* event = body_of(thread);
    char* host = nullptr;
    char* path = nullptr;
    char* agent = nullptr;
    if (!event || !wsx_table ||
        message_get_sized(event->body, event->body_size, "sss", &host, &path, &agent) != 0) {
        return;
    }
    char key[512];
    // A key that does not fit adds neither entry, and the decoded strings are still freed below.
    if (extension_key(host, path, key, sizeof key)) {
        (void)symtab_put(wsx_table, key, agent ? agent : "");
        (void)symtab_put(wsx_table, host && *host ? host : DEFAULT_HOST_NAME, "");
        symtab_sort(wsx_table, nullptr);
    }
    heap_free(host);
    heap_free(path);
    heap_free(agent);
}

// Removes the "host:path" entry alone. The host's own entry stays, as other paths may be
// registered under it. A key that is not in the table changes nothing.
void cancel_extension(Thread* thread) {
    const Event* event = body_of(thread);
    char* host = nullptr;
    char* path = nullptr;
    if (!event || !wsx_table || message_get_sized(event->body, event->body_size, "ss", &host, &path) != 0) return;
    char key[512];
    if (extension_key(host, path, key, sizeof key)) {
        if (symbol* sym = symtab_find(wsx_table, key)) (void)symtab_remove(wsx_table, sym);
    }
    heap_free(host);
    heap_free(path);
}

// Finds the extension's thread, packs the request, its CGI variables and the configuration into
// one WSX_REQUEST, and names this thread's queue for the answer. The answer comes back as a WSX_
// event, which HTTP_EVENTS maps to a dialog event.
void call_extension(Thread* thread) {
    http_thread* c = context_of(thread);
    http_request* r = &c->request;
    const char* agent = r->wsx_agent ? r->wsx_agent : "";
    // Looked up anew for each request, so a registered agent that has no "main" thread at this
    // moment is answered with not_implemented.
    Thread* extension = *agent ? thread_find(agent, "main") : nullptr;
    if (!extension) {
        raise_event(http_event::not_implemented);
        return;
    }
    if (string_compare_nocase(agent, "ovadmin") == 0 && std::strcmp(config_value(c->config, "security:admin"), "0") == 0) {
        raise_event(http_event::forbidden);
        return;
    }
    // A body held in a file is passed by name: "@" and the file name take the place of the text.
    // receive_extension_page reads the same mark in the other direction.
    char* argument = nullptr;
    if (r->post_file) {
        argument = string_concat_new(nullptr, "@", r->post_file);
    }
    const char* body_argument = r->post_file ? argument : r->post_data;
    // The default host goes out as null, so the extension is given a host name only when a
    // specific one applies.
    const char* host = r->host_name && std::strcmp(r->host_name, DEFAULT_HOST_NAME) != 0 ? r->host_name : nullptr;
    (void)map_url_to_file(r);
    symbol_table* variables_table = cgi_environment_table(r);
    block_descriptor* variables = variables_table ? symtab_to_block(variables_table) : nullptr;
    symtab_free(variables_table);
    block_descriptor* config_block = symtab_to_block(c->config);
    uint16_t length = 0;
    // Any block that could not be made, the "@" argument included, leaves length at 0 and takes
    // the same error path as a failed send.
    if (variables && config_block && (!r->post_file || argument)) {
        length = message_put_descriptor(http_state.message_buffer, "sssssmMmM", r->url, r->query, host,
                                        r->file_name, body_argument, variables->size, variables->data,
                                        config_block->size, config_block->data);
    }
    if (length == 0 ||
        send_message(extension->queue->id, thread->queue->id, "WSX_REQUEST", http_state.message_buffer, length) != 0) {
        // An error status already set in the request is kept; a lower one becomes
        // STATUS_INTERNAL_ERROR. There is no return here, so the three blocks below are freed on
        // this path too.
        if (r->status < STATUS_BAD_REQUEST) r->status = STATUS_INTERNAL_ERROR;
        raise_event(http_event::error_reply);
    }
    heap_free(variables);
    heap_free(config_block);
    heap_free(argument);
}

void receive_extension_page(Thread* thread) {
    http_thread* c = context_of(thread);
    http_request* r = &c->request;
    heap_free_ptr(&c->reply_body);
    c->reply_body = decode_text(thread);
    if (!c->reply_body) {
        r->status = STATUS_OVERLOADED;
        raise_event(http_event::error_reply);
        return;
    }
    // "@" and a name mean that the page lies in a file. The name moves to the request, marked as a
    // temporary file, and reply_body becomes null, so send_extension_body has nothing to send for
    // it.
    if (c->reply_body[0] == '@') {
        heap_free_ptr(&r->file_name);
        r->file_name = request_own(r, heap_strdup(nullptr, c->reply_body + 1));
        heap_free_ptr(&c->reply_body);
        r->temp_file = 1;
        r->file_size = 0;
        continue_with(http_event::redirect);
        return;
    }
    r->file_size = static_cast<int32_t>(std::strlen(c->reply_body));
    continue_with(http_event::ok);
}

// Takes an answer that may contain zero bytes: its length comes from the message, not from strlen
// as for a text page.
void receive_extension_data(Thread* thread) {
    http_thread* c = context_of(thread);
    http_request* r = &c->request;
    heap_free_ptr(&c->reply_body);
    const Event* event = body_of(thread);
    uint32_t size = 0;
    char* data = nullptr;
    if (!event || message_get_sized(event->body, event->body_size, "hM", &size, &data) != 0) {
        r->status = STATUS_OVERLOADED;
        raise_event(http_event::error_reply);
        return;
    }
    // The block holds the low 16 bits of the size; keep a zero after it for the header parse.
    uint16_t held = static_cast<uint16_t>(size);
    // A block of 65535 bytes gets no extra byte: its last one gives way to the closing zero, and
    // file_size becomes 65534.
    c->reply_body = static_cast<char*>(heap_alloc(nullptr, held < 0xFFFF ? held + 1 : held));
    if (c->reply_body) {
        if (held) std::memcpy(c->reply_body, data, held < 0xFFFF ? held : 0xFFFE);
        c->reply_body[held < 0xFFFF ? held : 0xFFFE] = '\0';
    }
    heap_free(data);
    r->file_size = c->reply_body ? (held < 0xFFFF ? held : 0xFFFE) : 0;
    continue_with(http_event::ok);
}

void receive_extension_error(Thread* thread) {
    http_request* r = &context_of(thread)->request;
    const Event* event = body_of(thread);
    // Stands when the event has no body. A number from the extension is taken only below
    // STATUS_COUNT.
    uint16_t status = STATUS_INTERNAL_ERROR;
    if (event) (void)message_get_sized(event->body, event->body_size, "d", &status);
    r->status = status < STATUS_COUNT ? status : STATUS_INTERNAL_ERROR;
}

void receive_extension_redirect(Thread* thread) {
    http_request* r = &context_of(thread)->request;
    heap_free_ptr(&r->url);
    r->url = request_own(r, decode_text(thread));
    r->status = STATUS_FOUND;
}

void prepare_extension_response(Thread* thread) {
    http_thread* c = context_of(thread);
    // The page was made now: that is its Last-Modified (the file the URL maps to is not read).
    c->request.file_date = today_date();
    c->request.file_time = now_time();
    // Needs the closing zero that both receive methods leave after the data. reply_body is null
    // when the page is in a file.
    if (c->reply_body) (void)cgi_reparse_memory(&c->request, c->reply_body);
}

// Sends the page in chunks and then suspends the thread until the last write is answered. For
// 70000 bytes the chunks are 32000, 32000 and 6000, and only the third names this thread's queue.
// file_size must count the bytes from body_offset on, or the loop would read past the block.
void send_extension_body(Thread* thread) {
    http_thread* c = context_of(thread);
    http_request* r = &c->request;
    if (!c->reply_body) return;
    if (r->file_size <= 0 || r->method == METHOD_HEAD) {  // HEAD: the header alone
        heap_free_ptr(&c->reply_body);
        return;
    }
    count_transferred(r->file_size);
    const char* data = c->reply_body + (r->body_offset > 0 ? r->body_offset : 0);
    uint32_t left = r->file_size > 0 ? static_cast<uint32_t>(r->file_size) : 0;
    // Every chunk but the last goes without reply queue: the last answer means all were written.
    do {
        uint16_t chunk = static_cast<uint16_t>(left < WRITE_CHUNK ? left : WRITE_CHUNK);
        left -= chunk;
        uint16_t length = message_put_descriptor(http_state.message_buffer, "dqmMq", c->write_timeout, c->socket,
                                                 chunk, data, 0);
        QueueId reply = left ? NULL_QUEUE_ID : thread->queue->id;
        // On an SSL connection the data goes through the SSL agent's queue, with the same message
        // layout under another event name.
        QueueId to = c->is_ssl ? c->ssl_queue : http_state.socket_queue;
        if (send_message(to, reply, c->is_ssl ? "SSL_WRITE_REQUEST" : "WRITE", http_state.message_buffer, length) != 0) {
            // No answer would come: the connection is given up.
            heap_free_ptr(&c->reply_body);
            raise_event(http_event::abort);
            return;
        }
        data += chunk;
    } while (left);
    heap_free_ptr(&c->reply_body);
    // The offset belonged to the block just freed; a body sent later starts at its own beginning.
    r->body_offset = 0;
    suspend_thread();
}

// The restart is the master's work, so this connection only posts the event and goes on with its
// own dialog.
void ask_master_restart(Thread* thread) {
    (void)thread;
    post_empty_text(http_state.master_queue, "_RESTART");
}

void ask_master_shutdown(Thread* thread) {
    (void)thread;
    // HTTP_EVENTS gives this event priority 255, against 0 for "_RESTART".
    post_empty_text(http_state.master_queue, "SHUTDOWN");
}
