// The transfer agent arktran: its dialog, the replies all its parts send, the master's
// queue, the start of file threads, COMMIT, and start-up and end. The block requests are in
// transfer/blocks.cpp, the file threads in transfer/filethread.cpp.
//
// The master thread takes every request. Block requests (PUT_BLOCK, GET_BLOCK, PUT_HUGE,
// GET_HUGE) stay on the master's list, each matched to the socket agent's replies by its
// tag. Each file request gets a thread of its own, which drives one socket request at a
// time: a READ while receiving, a WRITE or an OUTPUT while sending.
#include "transfer/transfer.h"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "kernel/dialog.h"
#include "kernel/kernel.h"
#include "kernel/message.h"
#include "kernel/operator.h"
#include "net/sockagent.h"
#include "net/socklayer.h"
#include "net/timeragent.h"
#include "transfer/tranagent.h"
#include "util/lists.h"
#include "util/memory.h"

namespace tranagent {

transfer_state tran;

int post(QueueId to, QueueId reply_to, const char* name, const void* body, uint16_t size) {
    if (event_post(to, reply_to, name, body, size, nullptr, nullptr, nullptr, 0) != 0)
        return report_lost_event(to, name);
    return 0;
}

bool reply_tag(const Event* event, uint32_t* tag) {
    if (event->body_size < TAG_SIZE) return false;
    return message_get(event->body + event->body_size - TAG_SIZE, "q", tag) == 0;
}

void reply_error_text(QueueId to, const char* text, int32_t socket, uint32_t tag) {
    char cut[ERROR_TEXT_MAX + 1];
    std::snprintf(cut, sizeof cut, "%s", text ? text : "");
    uint8_t body[ERROR_TEXT_MAX + 16];
    uint16_t length = message_put(body, "sqq", cut, socket, tag);
    (void)post(to, NULL_QUEUE_ID, "TRAN_ERROR", body, length);
}

void reply_transferred(QueueId to, const char* name, int64_t transferred) {
    uint8_t body[2];
    uint16_t length = message_put(body, "d", static_cast<int>(transferred & 0xFFFF));
    (void)post(to, NULL_QUEUE_ID, name, body, length);
}

void count_down() {
    if (tran.active_threads > 0) --tran.active_threads;
}

void forward_socket_error(QueueId to, const Event* event, int32_t socket, uint32_t tag) {
    if (std::strcmp(event->name, "SOCK_ERROR") == 0)
        (void)post(to, NULL_QUEUE_ID, "TRAN_ERROR", event->body, event->body_size);
    else
        reply_error_text(to, std::strerror(ETIMEDOUT), socket, tag);
}

// --- Master: its queue and the file threads ---------------------------------------------

void take_next_queued_event(Thread* thread) {
    int16_t number = take_next_event(thread);
    if (number == EVENT_NONE)
        set_next(E::queue_empty);
    else
        next_event = number;
}

// What a file request body holds beyond the socket and the name.
enum class file_body { plain, slice, text };

// Starts a file thread and hands it the request under `name`, with start and limit
// from a slice ("qsqq") or text ("qsdqq") body.
void start_file_thread(Thread* thread, const char* name, E kind, file_body body) {
    const Event* event = thread->current_event;
    int32_t socket = 0;
    int32_t start = 0;
    int32_t limit = 0;
    int32_t handle = 0;
    int result = 0;
    if (body == file_body::slice) {
        if (message_get_sized(event->body, event->body_size, "qsqqq", &socket, nullptr, &start, &limit, &handle) != 0) {
            handle = 0;
            result = message_get_sized(event->body, event->body_size, "qsqq", &socket, nullptr, &start, &limit);
        }
    } else if (body == file_body::text) {
        result = message_get_sized(event->body, event->body_size, "qsdqq", &socket, nullptr, nullptr, &start, &limit);
    } else {
        result = message_get_sized(event->body, event->body_size, "qs", &socket, nullptr);
    }
    if (result != 0) start = limit = 0;  // the thread finds the body short itself
    char thread_name[24];
    std::snprintf(thread_name, sizeof thread_name, "file-%u", ++tran.thread_counter);
    Thread* file_thread = thread_new(TRANSFER_AGENT, thread_name);
    if (!file_thread) {
        if (handle > 0) (void)io_close(handle);
        reply_error_text(event->reply_to, kernel_error_text(kernel_error), 0, 0);
        return;
    }
    // The context is filled here, before the thread's first turn.
    auto* c = context_of(file_thread);
    std::memset(c, 0, sizeof *c);
    c->kind_event = static_cast<int16_t>(kind);
    c->start = start;
    c->limit = limit;
    c->send_end = -1;  // until open_input_file finds a regular file
    c->handle = handle > 0 ? handle : 0;
    c->generation = sock_generation(socket);
    if (post(file_thread->queue->id, event->reply_to, name, event->body, event->body_size) != 0) {
        if (c->handle > 0) (void)io_close(c->handle);
        c->handle = 0;
        reply_error_text(event->reply_to, kernel_error_text(kernel_error), 0, 0);
        (void)thread_free(file_thread, true);
        return;
    }
    ++tran.active_threads;
}

void start_put_file_thread(Thread* thread) { start_file_thread(thread, "PUT_FILE", E::put_file, file_body::plain); }
void start_get_file_thread(Thread* thread) { start_file_thread(thread, "GET_FILE", E::get_file, file_body::plain); }
void start_put_slice_thread(Thread* thread) { start_file_thread(thread, "PUT_FILE", E::put_file, file_body::slice); }
void start_get_slice_thread(Thread* thread) { start_file_thread(thread, "GET_FILE", E::get_file, file_body::slice); }
void start_put_text_thread(Thread* thread) { start_file_thread(thread, "PUT_TEXT", E::put_text, file_body::text); }
void start_get_text_thread(Thread* thread) { start_file_thread(thread, "GET_TEXT", E::get_text, file_body::text); }
void start_get_append_thread(Thread* thread) {
    start_file_thread(thread, "GET_APPEND", E::get_append, file_body::plain);
}

void check_commit(Thread* thread) {
    const Event* event = thread->current_event;
    if (queue_id_null(tran.commit_waiter) && std::strcmp(event->name, "COMMIT") == 0)
        tran.commit_waiter = event->reply_to;
    if (queue_id_null(tran.commit_waiter)) return;
    if (!list_empty(&tran.blocks) || tran.active_threads > 0) {
        uint8_t body[10];
        uint16_t length = message_put(body, "qqmM", 0, 100, 0, nullptr);
        if (post(tran.timer_queue, thread->queue->id, "ALARM", body, length) == 0) return;
        reply_error_text(tran.commit_waiter, kernel_error_text(kernel_error), 0, 0);
    } else {
        (void)post(tran.commit_waiter, NULL_QUEUE_ID, "TRAN_CLOSED", EMPTY_TEXT, sizeof EMPTY_TEXT);
    }
    tran.commit_waiter = NULL_QUEUE_ID;
}

// The timer could not keep the one-second check: the agent waiting for COMMIT is told
// with the timer's text, and the master goes on.
void reply_commit_error(Thread* thread) {
    const Event* event = thread->current_event;
    if (queue_id_null(tran.commit_waiter)) return;
    char text[ERROR_TEXT_MAX + 1] = "";
    if (event->body_size > 0) {
        std::size_t length = event->body_size < ERROR_TEXT_MAX ? event->body_size : ERROR_TEXT_MAX;
        std::memcpy(text, event->body, length);
        text[length] = 0;
    }
    reply_error_text(tran.commit_waiter, text, 0, 0);
    tran.commit_waiter = NULL_QUEUE_ID;
}

}  // namespace tranagent

using namespace tranagent;

namespace {

// --- Dialog ---------------------------------------------------------------------------

enum class S : int16_t {
    new_thread,
    master,
    sending_file,
    receiving_file,
    sending_text,
    receiving_text,
    defaults,
    ending,
    count
};


enum class M : int16_t { TRANSFER_MODULES(DIALOG_MODULE_ENUM) count };

constexpr dialog_row<S, E, M> rows[] = {
    // new-thread: every thread starts here.
    {S::new_thread, E::master, S::master, {}},
    {S::new_thread, E::put_file, S::sending_file, {M::open_input_file, M::read_file_chunk, M::send_chunk}},
    // A regular file longer than a chunk goes without a copy from the start: its first
    // turn comes at the socket agent's SOCK_OUTPUT_OK.
    {S::new_thread, E::output_asked, S::sending_file, {}},
    {S::new_thread, E::put_text, S::sending_text,
     {M::open_text_input_file, M::read_file_chunk, M::convert_chunk_to_text, M::send_chunk}},
    {S::new_thread, E::get_file, S::receiving_file, {M::create_output_file, M::request_socket_input}},
    {S::new_thread, E::get_text, S::receiving_text, {M::create_text_output_file, M::request_socket_input}},
    {S::new_thread, E::get_append, S::receiving_text, {M::open_append_file, M::request_socket_input}},

    // master: every row stays.
    {S::master, E::alarm, STAY, {M::check_commit, M::take_next_queued_event}},
    {S::master, E::timer_error, STAY, {M::reply_commit_error}},
    {S::master, E::queue_empty, STAY, {M::issue_block_requests}},
    {S::master, E::put_block, STAY, {M::queue_put_block, M::issue_block_requests, M::take_next_queued_event}},
    {S::master, E::get_block, STAY, {M::queue_get_block, M::issue_block_requests, M::take_next_queued_event}},
    {S::master, E::put_huge, STAY, {M::queue_put_huge, M::issue_block_requests, M::take_next_queued_event}},
    {S::master, E::get_huge, STAY, {M::queue_get_huge, M::issue_block_requests, M::take_next_queued_event}},
    {S::master, E::put_file, STAY,
     {M::start_put_file_thread, M::issue_block_requests, M::take_next_queued_event}},
    {S::master, E::get_file, STAY,
     {M::start_get_file_thread, M::issue_block_requests, M::take_next_queued_event}},
    {S::master, E::put_slice, STAY,
     {M::start_put_slice_thread, M::issue_block_requests, M::take_next_queued_event}},
    {S::master, E::get_slice, STAY,
     {M::start_get_slice_thread, M::issue_block_requests, M::take_next_queued_event}},
    {S::master, E::put_text, STAY,
     {M::start_put_text_thread, M::issue_block_requests, M::take_next_queued_event}},
    {S::master, E::get_text, STAY,
     {M::start_get_text_thread, M::issue_block_requests, M::take_next_queued_event}},
    {S::master, E::get_append, STAY,
     {M::start_get_append_thread, M::issue_block_requests, M::take_next_queued_event}},
    {S::master, E::read_ok, STAY, {M::block_read, M::issue_block_requests}},
    {S::master, E::read_huge_ok, STAY, {M::huge_read, M::issue_block_requests}},
    {S::master, E::write_ok, STAY, {M::block_written, M::issue_block_requests}},
    {S::master, E::write_huge_ok, STAY, {M::huge_written, M::issue_block_requests}},
    {S::master, E::closed, STAY, {M::block_socket_closed, M::issue_block_requests}},
    {S::master, E::socket_error, STAY, {M::block_socket_error, M::issue_block_requests}},

    // sending-file: a written chunk makes a regular file go on without a copy (zero-copy),
    // any other file with its next chunk.
    {S::sending_file, E::write_ok, STAY, {M::choose_zero_copy, M::read_file_chunk, M::send_chunk}},
    {S::sending_file, E::zero_copy, STAY, {M::send_file_turn}},
    {S::sending_file, E::socket_ready, STAY, {M::send_file_turn}},
    {S::sending_file, E::closed, STAY, {M::reply_closed, M::end_thread}},
    {S::sending_file, E::socket_error, STAY, {M::reply_socket_error, M::end_thread}},

    // sending-text
    {S::sending_text, E::write_ok, STAY, {M::read_file_chunk, M::convert_chunk_to_text, M::send_chunk}},
    {S::sending_text, E::closed, STAY, {M::reply_closed, M::end_thread}},
    {S::sending_text, E::socket_error, STAY, {M::reply_socket_error, M::end_thread}},

    // receiving-file
    {S::receiving_file, E::read_ok, STAY, {M::write_file_chunk, M::request_socket_input}},
    {S::receiving_file, E::closed, STAY, {M::reply_get_ok, M::end_thread}},
    {S::receiving_file, E::socket_error, STAY, {M::reply_socket_error, M::end_thread}},

    // receiving-text
    {S::receiving_text, E::read_ok, STAY, {M::write_text_chunk, M::request_socket_input}},
    {S::receiving_text, E::closed, STAY, {M::reply_get_ok, M::end_thread}},
    {S::receiving_text, E::socket_error, STAY, {M::reply_socket_error, M::end_thread}},

    // the defaults state
    {S::defaults, E::end_of_file, STAY, {M::reply_put_ok, M::end_thread}},
    {S::defaults, E::timer_error, STAY, {M::end_thread}},
    {S::defaults, E::error, S::ending, {M::dispatch_own_event}},
    {S::defaults, E::shutdown, S::ending, {M::dispatch_own_event}},
    {S::defaults, E::socket_ready, STAY, {}},

    // ending: the way out by thread type.
    {S::ending, E::put_file, STAY, {M::end_thread}},
    {S::ending, E::put_text, STAY, {M::end_thread}},
    {S::ending, E::get_file, STAY, {M::end_thread}},
    {S::ending, E::get_text, STAY, {M::end_thread}},
    {S::ending, E::get_append, STAY, {M::end_thread}},
    {S::ending, E::master, STAY, {M::free_block_requests, M::end_thread}},
};
constexpr auto tables = dialog_build<S::count, E::count, M::count>(rows, S::defaults);
static_assert(tables.state_count == 8 && tables.event_count == 27 && tables.module_count == 41);
constexpr Module modules[] = {TRANSFER_MODULES(DIALOG_MODULE_FUNCTION)};

constexpr method_row methods[] = {TRANSFER_EVENTS(AGENT_NO_EVENT, AGENT_METHOD_ROW)};


// --- Start and end ----------------------------------------------------------------------

// The creator of each thread fills its context before the thread's first turn, so the
// initialiser leaves it alone; every thread waits for its first event.
void transfer_thread_init(Thread*) {}

// At kernel end: what threads and the master still hold.
void transfer_term() {
    if (Agent* agent = agent_find(TRANSFER_AGENT)) {
        for (auto* q = agent->queues.next; q != &agent->queues; q = q->next) {
            auto* queue = reinterpret_cast<EventQueue*>(q);
            for (auto* t = queue->threads.next; t != &queue->threads; t = t->next) {
                auto* thread = reinterpret_cast<Thread*>(t);
                if (thread->context) release_context(context_of(thread));
            }
        }
    }
    if (tran.blocks.next) drop_all_blocks();
    heap_free_ptr(&tran.message);
    tran.active_threads = 0;
    tran.commit_waiter = NULL_QUEUE_ID;
}

constexpr agent_declaration declaration{
    .name = TRANSFER_AGENT,
    .priority = 100,
    .max_threads = 0,
    .context_size = sizeof(transfer_context),
    .dialog = agent_dialog(tables, modules),
    .methods = methods,
    .method_count = std::size(methods),
    .initialiser = transfer_thread_init,
    .first_event = EVENT_NONE,  // the master starts with _MASTER, file threads with their request
    .first_thread = "",         // the master
    .term_handler = transfer_term,
};

// The queue of an agent's unnamed thread into *queue; false when there is none.
bool find_queue(const char* agent, QueueId* queue) {
    *queue = queue_of(agent, "");
    return !queue_id_null(*queue);
}

}  // namespace

void transfer_set_write_timeout(uint16_t seconds) { tran.write_timeout = seconds; }

int transfer_init() {
    if (agent_find(TRANSFER_AGENT)) return 0;
    bool ready = operator_init() == 0 && find_queue("arkoper", &tran.operator_queue);
    ready = ready && sock_init() == 0 && find_queue("arksock", &tran.socket_queue);
    ready = ready && time_init() == 0 && find_queue("arktime", &tran.timer_queue);
    if (!ready) return -1;
    list_reset(&tran.blocks);
    tran.tag_counter = 0;
    tran.active_threads = 0;
    tran.commit_waiter = NULL_QUEUE_ID;
    tran.thread_counter = 0;
    heap_free_ptr(&tran.message);
    tran.message = heap_descr_new(nullptr, nullptr, TRANSFER_MESSAGE_SIZE);
    if (!tran.message) return -1;
    Thread* master = nullptr;
    Agent* agent = agent_declare(declaration, &master);
    if (master) {
        auto* c = context_of(master);
        std::memset(c, 0, sizeof *c);
        c->kind_event = static_cast<int16_t>(E::master);
        if (post(master->queue->id, NULL_QUEUE_ID, "_MASTER", EMPTY_TEXT, sizeof EMPTY_TEXT) == 0) return 0;
    }
    heap_free_ptr(&tran.message);
    if (agent) (void)agent_free(agent);
    return -1;
}

int16_t transfer_active_threads() { return tran.active_threads; }

uint32_t transfer_pending_blocks() {
    uint32_t count = 0;
    if (!tran.blocks.next) return 0;
    for (auto* node = tran.blocks.next; node != &tran.blocks; node = node->next) ++count;
    return count;
}

