// The transfer agent's block requests: PUT_BLOCK, GET_BLOCK, PUT_HUGE and GET_HUGE stay
// on the master's list in arrival order, each matched to the socket agent's replies by its
// tag. A put writes the length prefix and the data in pieces; a get reads the prefix, then
// exactly the block. The list owns each request and its data.
#include <cerrno>
#include <cstring>

#include "kernel/message.h"
#include "transfer/tranagent.h"

namespace tranagent {

void remove_block(block_request* request) {
    heap_free_ptr(&request->data);
    list_node_free(request);
}

block_request* find_block(uint32_t tag) {
    for (auto* node = tran.blocks.next; node != &tran.blocks; node = node->next) {
        auto* request = reinterpret_cast<block_request*>(node);
        if (request->tag == tag) return request;
    }
    return nullptr;
}

// A new request at the tail of the list; null (and TRAN_ERROR to the requester) when
// memory is short.
block_request* new_block(const Event* event, int16_t is_put, int16_t huge, int32_t socket) {
    auto* request = static_cast<block_request*>(list_node_new(nullptr, sizeof(block_request)));
    if (!request) {
        reply_error_text(event->reply_to, std::strerror(ENOMEM), socket, 0);
        return nullptr;
    }
    list_append(&tran.blocks, request);
    request->reply_to = event->reply_to;
    request->is_put = is_put;
    request->socket = socket;
    request->length_phase = 1;
    request->issued = 0;
    request->huge = huge;
    request->tag = tran.tag_counter++;
    return request;
}

void queue_put(Thread* thread, int16_t huge) {
    const Event* event = thread->current_event;
    int32_t socket = 0;
    uint32_t size = 0;
    uint16_t size16 = 0;
    uint8_t* data = nullptr;
    int result = huge ? message_get_sized(event->body, event->body_size, "qhH", &socket, &size, &data)
                      : message_get_sized(event->body, event->body_size, "qmM", &socket, &size16, &data);
    if (!huge) size = size16;
    if (result == 0 && size > HUGE_LIMIT) {
        // The event carried only the low 16 bits of the block: never put a length on the
        // wire that the data does not have.
        heap_free_ptr(&data);
        result = -3;
    }
    if (result != 0) {
        int error = result == -1 ? ENOMEM : result == -3 ? EMSGSIZE : EINVAL;
        reply_error_text(event->reply_to, std::strerror(error), socket, 0);
        return;
    }
    block_request* request = new_block(event, 1, huge, socket);
    if (!request) {
        heap_free_ptr(&data);
        return;
    }
    request->size = size;
    request->data = data;
}

void queue_get(Thread* thread, int16_t huge) {
    const Event* event = thread->current_event;
    int32_t socket = 0;
    if (message_get_sized(event->body, event->body_size, "q", &socket) != 0) {
        reply_error_text(event->reply_to, std::strerror(EINVAL), 0, 0);
        return;
    }
    (void)new_block(event, 0, huge, socket);
}

void queue_put_block(Thread* thread) { queue_put(thread, 0); }
void queue_put_huge(Thread* thread) { queue_put(thread, 1); }
void queue_get_block(Thread* thread) { queue_get(thread, 0); }
void queue_get_huge(Thread* thread) { queue_get(thread, 1); }

// One WRITE (or WRITEH) of `size` bytes for the request, encoded in the message buffer.
int post_block_write(QueueId self, const block_request* request, const uint8_t* bytes, uint32_t size) {
    uint16_t length = request->huge
                          ? message_put_descriptor(tran.message, "dqhHq", 0, request->socket, size, bytes, request->tag)
                          : message_put_descriptor(tran.message, "dqmMq", 0, request->socket, static_cast<int>(size),
                                                   bytes, request->tag);
    if (length == 0) return -1;
    return post(tran.socket_queue, self, request->huge ? "WRITEH" : "WRITE", tran.message->data, length);
}

// The length prefix, then the data in pieces that fit the message buffer; the socket
// agent writes them in this order.
int issue_put(QueueId self, block_request* request) {
    uint8_t prefix[4];
    uint16_t prefix_size = request->huge ? message_put(prefix, "q", request->size)
                                         : message_put(prefix, "d", static_cast<int>(request->size));
    if (post_block_write(self, request, prefix, prefix_size) != 0) return -1;
    request->writes_left = 0;
    for (uint32_t done = 0; done < request->size;) {
        uint32_t piece = request->size - done;
        if (piece > BLOCK_PIECE) piece = BLOCK_PIECE;
        if (post_block_write(self, request, request->data + done, piece) != 0) return -1;
        ++request->writes_left;
        done += piece;
    }
    return 0;
}

// A read of exactly the prefix, or of exactly the block.
int issue_get(QueueId self, const block_request* request) {
    uint32_t want = request->length_phase ? (request->huge ? 4 : 2) : request->size;
    uint8_t body[18];
    uint16_t length = request->huge
                          ? message_put(body, "dqqqq", 0, request->socket, want, want, request->tag)
                          : message_put(body, "dqddq", 0, request->socket, static_cast<int>(want),
                                        static_cast<int>(want), request->tag);
    return post(tran.socket_queue, self, request->huge ? "READH" : "READ", body, length);
}

// True when a get on the same socket is ahead of this one: the socket agent keeps one read
// per socket, so a second read would replace the first.
bool read_ahead_on_socket(const block_request* request) {
    for (auto* node = tran.blocks.next; node != as_node(request); node = node->next) {
        auto* other = reinterpret_cast<const block_request*>(node);
        if (!other->is_put && other->socket == request->socket) return true;
    }
    return false;
}

void reply_put_done(const block_request* request) {
    uint8_t body[4];
    uint16_t length = request->huge ? message_put(body, "q", request->size)
                                    : message_put(body, "d", static_cast<int>(request->size));
    (void)post(request->reply_to, NULL_QUEUE_ID, request->huge ? "TRAN_PUTH_OK" : "TRAN_PUTB_OK", body, length);
}

void issue_block_requests(Thread* thread) {
    QueueId self = thread->queue->id;
    list_node* node = tran.blocks.next;
    while (node != &tran.blocks) {
        auto* request = reinterpret_cast<block_request*>(node);
        node = node->next;
        if (request->issued) continue;
        if (!request->is_put) {
            if (read_ahead_on_socket(request)) continue;
            if (!request->length_phase && request->size == 0) {
                // An empty block: nothing more to read (the socket agent refuses empty reads).
                uint8_t body[4];
                uint16_t length = request->huge ? message_put(body, "hH", 0, nullptr) : message_put(body, "mM", 0, nullptr);
                (void)post(request->reply_to, NULL_QUEUE_ID, request->huge ? "TRAN_GETH_OK" : "TRAN_GETB_OK", body,
                           length);
                remove_block(request);
                continue;
            }
        }
        request->issued = 1;
        int result = request->is_put ? issue_put(self, request) : issue_get(self, request);
        if (result != 0) {
            reply_error_text(request->reply_to, kernel_error_text(kernel_error), request->socket, request->tag);
            remove_block(request);
        }
    }
}

// SOCK_READ_OK ("dqmMq") or SOCK_READH_OK ("dqhHq") for a get.
void read_done(Thread* thread, int16_t huge) {
    const Event* event = thread->current_event;
    uint16_t timeout = 0;
    int32_t socket = 0;
    uint16_t size16 = 0;
    uint32_t size = 0;
    uint32_t tag = 0;
    int result = huge ? message_get_sized(event->body, event->body_size, "dqhHq", &timeout, &socket, &size, nullptr, &tag)
                      : message_get_sized(event->body, event->body_size, "dqmMq", &timeout, &socket, &size16, nullptr, &tag);
    if (result != 0) return;
    if (!huge) size = size16;
    block_request* request = find_block(tag);
    if (!request || request->is_put) return;
    uint16_t head = huge ? WRITEH_HEAD : WRITE_HEAD;
    const uint8_t* data = event->body + head;
    uint32_t bytes = size & 0xFFFF;
    if (request->length_phase) {
        uint16_t prefix = request->huge ? 4 : 2;
        if (bytes < prefix) return;
        uint16_t length16 = 0;
        uint32_t length = 0;
        if (request->huge)
            (void)message_get(data, "q", &length);
        else if (message_get(data, "d", &length16) == 0)
            length = length16;
        request->size = length;
        request->length_phase = 0;
        request->issued = 0;
        return;
    }
    // The reply's size field and data ("mM" or "hH") are the TRAN_GETB_OK (TRAN_GETH_OK)
    // body as they stand in the socket agent's reply.
    (void)post(request->reply_to, NULL_QUEUE_ID, request->huge ? "TRAN_GETH_OK" : "TRAN_GETB_OK", event->body + 6,
               static_cast<uint16_t>(head - 6 + bytes));
    remove_block(request);
}

void block_read(Thread* thread) { read_done(thread, 0); }
void huge_read(Thread* thread) { read_done(thread, 1); }

// SOCK_WRITE_OK or SOCK_WRITEH_OK ("qq") for a put.
void write_done(Thread* thread) {
    uint32_t tag = 0;
    if (!reply_tag(thread->current_event, &tag)) return;
    block_request* request = find_block(tag);
    if (!request || !request->is_put) return;
    if (request->length_phase) {
        request->length_phase = 0;  // the prefix is out
        if (request->writes_left > 0) return;
    } else if (request->writes_left > 0 && --request->writes_left > 0) {
        return;
    }
    reply_put_done(request);
    remove_block(request);
}

void block_written(Thread* thread) { write_done(thread); }
void huge_written(Thread* thread) { write_done(thread); }

void block_socket_closed(Thread* thread) {
    uint32_t tag = 0;
    if (!reply_tag(thread->current_event, &tag)) return;
    block_request* request = find_block(tag);
    if (!request) return;
    (void)post(request->reply_to, NULL_QUEUE_ID, "TRAN_CLOSED", EMPTY_TEXT, sizeof EMPTY_TEXT);
    int32_t socket = request->socket;
    list_node* node = tran.blocks.next;
    while (node != &tran.blocks) {
        auto* other = reinterpret_cast<block_request*>(node);
        node = node->next;
        if (other->socket == socket) remove_block(other);
    }
}

void block_socket_error(Thread* thread) {
    uint32_t tag = 0;
    if (!reply_tag(thread->current_event, &tag)) return;
    block_request* request = find_block(tag);
    if (!request) return;
    forward_socket_error(request->reply_to, thread->current_event, request->socket, request->tag);
    remove_block(request);
}

void drop_all_blocks() {
    while (!list_empty(&tran.blocks)) remove_block(reinterpret_cast<block_request*>(tran.blocks.next));
}

void free_block_requests(Thread*) {
    drop_all_blocks();
    heap_free_ptr(&tran.message);
}

}  // namespace tranagent
