/* ext/ext.h - the extension agents that come with the server: ovadmin (administration
 * pages), ovstatus (live status, JSON and metrics) and ovxlog (log lines in a chosen
 * format), and what they share: their declaration from the main configuration, the
 * decoded WSX_REQUEST, lookups in its packed blocks, answers to the connection thread,
 * and a page buffer. A decoded request owns its texts and blocks (ext_request_free);
 * the page buffer is one static area reused by every page. */
#pragma once
#include <cstddef>
#include <cstdint>

#include "kernel/kernel.h"
#include "util/symbols.h"

// Declares the agents that main_config switches on (ovxlog:enabled, ovadmin:enabled,
// ovstatus:enabled); the extensions install themselves with the HTTP agent's master
// thread "main", which must exist already. Called after http_init and before the first
// kernel step. 0; -1 when an agent that is switched on cannot be declared.
[[nodiscard]] int ext_init();

// One "WSX_REQUEST" as an extension receives it.
struct ext_request {
    char* url;
    char* query;          // null when none
    char* host;           // null for the default host
    char* file_name;
    char* body_argument;  // the body, "@" and the file holding it, or null
    uint16_t variables_size;
    uint8_t* variables;   // packed "name=value" strings, ending with an empty one
    symbol_table* config; // the host's configuration (from the packed block)
    QueueId reply_to;     // the connection thread
};
// Decodes the current event of the thread into `request`. False (and nothing held) when
// the body is not a whole WSX_REQUEST or memory is short.
[[nodiscard]] bool ext_request_take(const Thread* thread, ext_request* request);
void ext_request_free(ext_request* request);
// The value of a variable (name compared without case), or null.
[[nodiscard]] const char* ext_variable(const ext_request* request, const char* name);
// The request's body: the text itself, or the file's content read into `buffer` (cut to
// size - 1 bytes); "" when there is none.
const char* ext_request_body(const ext_request* request, char* buffer, std::size_t size);
// A form field of a "name=value&..." text decoded into `out`; false when absent.
bool ext_form_field(const char* form, const char* name, char* out, std::size_t size);

// Answers to the connection thread: a text ("WSX_OK", "WSX_RESTART", "WSX_KILL") or an
// error status index ("WSX_ERROR").
void ext_reply_text(QueueId to, const char* event, const char* text);
void ext_reply_error(QueueId to, uint16_t status);
// "WSX_INSTALL" of `path` for every host, for `agent`, to the master thread. False when
// the master thread is not there.
bool ext_install(const char* agent, const char* path);
// The client's address is in the mask list (util/url.h mask_list_match); false without one.
[[nodiscard]] bool ext_client_allowed(const ext_request* request, const char* mask);

// A page under construction, in a static area of PAGE_MAX bytes; text past the end is
// dropped and `cut` set.
constexpr std::size_t PAGE_MAX = 60000;
struct page_buffer {
    char* text;
    std::size_t used;
    bool cut;
};
[[nodiscard]] page_buffer* page_start();
void page_add(page_buffer* page, const char* text);
[[gnu::format(printf, 2, 3)]] void page_addf(page_buffer* page, const char* format, ...);
// The text with & < > " ' written as entities.
void page_add_html(page_buffer* page, const char* text);
// The text as a JSON string (with its quotes).
void page_add_json(page_buffer* page, const char* text);
