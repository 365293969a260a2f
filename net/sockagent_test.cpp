// The socket agent over loopback pairs. Replies go to a bare queue of a probe agent (a
// queue without threads keeps its events), which the tests read after stepping the kernel.
#include "net/sockagent.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "kernel/catalogue.h"
#include "kernel/kernel.h"
#include "kernel/message.h"
#include "net/socklayer.h"
#include "util/memory.h"
#include "tests/ports.h"
#include "tests/sockets.h"

namespace {

// One reply event, decoded by next_reply into a common shape whichever body form it had. Fields
// that the form does not carry keep their zero or empty defaults, so a test that compares them
// sees 0 or "" and no leftover from an earlier reply.
struct Reply {
    std::string name;
    uint16_t timeout = 0;
    uint32_t socket = 0;
    std::string data;  // read form: the bytes; error: the text
    // Byte count as the reply states it, kept apart from data.size(). It stays 0 for the short
    // form and for errors, even when data then holds an error text.
    uint32_t size = 0;
    uint32_t tag = 0;
};

// Gives each test a fresh kernel with the agent started, a queue that stands for the requester,
// and a list of sockets to close. Nothing runs by itself: the agent works when a test calls
// kernel_step, directly or through the step helpers, so posting a request and seeing its effect
// are separate steps.
class SockAgent : public ::testing::Test {
protected:
    void SetUp() override {
        // Taken before the kernel allocates anything, so that the comparison at the end of
        // TearDown covers the kernel, the agent and its records together.
        before = heap_bytes_in_use();
        kernel_set_now(1000000);
        // Two clocks are set: the calendar clock in seconds and the monotonic one in milliseconds,
        // both starting at 1000000 seconds. The time-out test moves them separately.
        kernel_set_clock(1000000 * 1000LL);
        ASSERT_EQ(kernel_init(), 0);
        ASSERT_EQ(sock_init(), 0);
        EXPECT_EQ(sock_init(), 0);  // declared once
        Thread* t = thread_find("arksock", "");
        ASSERT_NE(t, nullptr);
        // Requests are posted to the queue of the agent's thread, so its id is what post and the
        // send helpers address.
        agent = t->queue->id;
        replies = reply_queue("sockprobe");
        ASSERT_NE(replies, nullptr);
        me = replies->id;
        kernel_step();  // the agent's thread starts
    }
    void TearDown() override {
        // Comes first because a test that stops at a failed ASSERT may leave allocation failures
        // armed, and the clean-up should run without them.
        heap_fail_clear();
        for (sock_t s : opened) close_socket(s);
        kernel_term();
        kernel_set_now(0);
        kernel_set_clock(0);
        // Must stay last: a request record, read buffer or event still held after kernel_term
        // shows up here as a difference in bytes. This makes every test of the fixture a leak test
        // too.
        EXPECT_EQ(heap_bytes_in_use(), before);
    }

    sock_t keep(sock_t s) {
        opened.push_back(s);
        return s;
    }
    // A loopback pair (tests/sockets.h), closed at the end. With `small` both ends get
    // tiny buffers, so that a big WRITE blocks part-way.
    void make_pair(sock_t* client, sock_t* server, bool small = false) {
        make_loopback_pair(client, server, small ? 4096 : 0);
        keep(*client);
        keep(*server);
    }

    // Sends one ready-made request body in the name of `me`, which is where the reply will go. The
    // block comes from a put_ function and is freed here after posting, so callers hand it over
    // and must not use it again. A failed ASSERT leaves this helper but not the calling test.
    void post(const char* name, uint8_t* block, uint16_t size) {
        ASSERT_NE(block, nullptr);
        ASSERT_EQ(event_post(agent, me, name, block, size, nullptr, nullptr, nullptr, 0), 0);
        heap_free(block);
    }
    // `max` bounds the bytes of one reply and `min` is how many make a partial answer good enough;
    // a `min` of 0 asks for the full `max`. The name picks between READ and READR, which share
    // this body.
    void read_request(const char* name, sock_t s, uint16_t max, uint16_t min, uint32_t tag,
                      uint16_t timeout = 0) {
        uint8_t* block = nullptr;
        uint16_t size = put_sock_read_request({timeout, s, max, min, tag}, &block);
        post(name, block, size);
    }
    // The counterpart of read_request with 32-bit sizes, which lets a test ask for 65536, one more
    // than 16 bits hold. It sends a time-out of 0.
    void readh_request(const char* name, sock_t s, uint32_t max, uint32_t min, uint32_t tag) {
        uint8_t* block = nullptr;
        uint16_t size = put_sock_readh_request({0, s, max, min, tag}, &block);
        post(name, block, size);
    }
    // The length travels in 16 bits, so `bytes` must stay below 65536; a string of exactly 65536
    // would be announced as 0. Callers pass temporaries, so the pointer in `w` is good for the
    // length of this call and no longer.
    void write_request(sock_t s, const std::string& bytes, uint32_t tag, uint16_t timeout = 0) {
        sock_write_request w{timeout, s, static_cast<uint16_t>(bytes.size()),
                             reinterpret_cast<const uint8_t*>(bytes.data()), tag};
        ASSERT_EQ(send_sock_write_request(agent, me, nullptr, nullptr, nullptr, 0, w), 0);
    }
    // INPUT, INPUTR and OUTPUT carry no sizes and share this body; the event name alone tells the
    // agent which wait is meant.
    void wait_request(const char* name, sock_t s, uint32_t tag, uint16_t timeout = 0) {
        uint8_t* block = nullptr;
        uint16_t size = put_sock_wait_request({timeout, s, tag}, &block);
        post(name, block, size);
    }
    // Names `me` as the sender, which matters: a FLUSH takes off its sender's requests. The flush
    // test calls the send function itself where it needs another sender.
    void flush_request(sock_t s) {
        ASSERT_EQ(send_sock_flush_request(agent, me, nullptr, nullptr, nullptr, 0, {s}), 0);
    }

    // Steps the kernel until a reply is queued (each idle step waits at most 0.2 s).
    bool step_for_reply(int steps = 50) {
        // A reply that is already queued ends the loop before the first step. A check that no
        // reply comes therefore needs an empty queue beforehand. With the default of 50 steps a
        // missing reply costs about 10 seconds (50 x 0.2) before the test fails.
        for (int i = 0; i < steps && replies->event_count == 0; ++i) kernel_step();
        return replies->event_count > 0;
    }
    template <class Done>
    bool step_until(Done done, int steps = 50) {
        // The condition is asked again after the last step, so a state reached on that step still
        // counts. `done` is called repeatedly and must not change what it looks at.
        for (int i = 0; i < steps && !done(); ++i) kernel_step();
        return done();
    }
    // Steps until a reply is there, takes it off the queue and decodes it. If none comes, the
    // returned Reply has an empty name, so the caller's check of the name fails and the test does
    // not hang.
    Reply next_reply() {
        Reply r;
        if (!step_for_reply()) return r;
        // The event now belongs to this function and is freed at its end, after its bytes have
        // been copied into the Reply.
        Event* e = event_take(replies, nullptr);
        r.name = e->name;
        // Errors are told by name and must be tested first: their body starts with a text of
        // variable length, so its size says nothing about the form.
        if (r.name == "SOCK_ERROR") {
            char* text = nullptr;
            EXPECT_EQ(message_get(e->body, "sqq", &text, &r.socket, &r.tag), 0);
            r.data = text ? text : "";
            // message_get hands out the text as a heap block of its own; left unfreed it would
            // fail the byte count in TearDown.
            heap_free(text);
        } else if (e->body_size == 8) {  // socket, tag
            EXPECT_EQ(message_get(e->body, "qq", &r.socket, &r.tag), 0);
        } else if (r.name == "SOCK_READH_OK") {
            EXPECT_EQ(message_get(e->body, "dqh", &r.timeout, &r.socket, &r.size), 0);
            // The data starts after the "dqh" head of 2 + 4 + 4 = 10 bytes and the 4-byte tag
            // follows it. Three bytes of data thus give a body of 17, with the tag at offset 13.
            r.data.assign(reinterpret_cast<char*>(e->body) + 10, r.size);
            EXPECT_EQ(message_get(e->body + 10 + r.size, "q", &r.tag), 0);
            EXPECT_EQ(e->body_size, 14 + r.size);
        } else {
            uint16_t size = 0;
            EXPECT_EQ(message_get(e->body, "dqm", &r.timeout, &r.socket, &size), 0);
            r.size = size;
            // Here the size field has 16 bits, so the head is 2 + 4 + 2 = 8 bytes. Three bytes of
            // data give a body of 15, with the tag at offset 11.
            r.data.assign(reinterpret_cast<char*>(e->body) + 8, size);
            EXPECT_EQ(message_get(e->body + 8 + size, "q", &r.tag), 0);
            EXPECT_EQ(e->body_size, 12 + size);
        }
        event_free(e);
        return r;
    }
    // True once the kernel has taken every byte the peer sent on s.
    static bool drained(sock_t s) {
        char c;
        // Peeking leaves the data for the agent to take. EAGAIN means open but empty; waiting data
        // gives 1 and a closed peer gives 0, and both count as not drained. Asked after a send
        // over loopback, it shows that the agent has moved the bytes into its own buffer, though
        // no reply has come yet.
        return recv(s, &c, 1, MSG_PEEK | MSG_DONTWAIT) < 0 && errno == EAGAIN;
    }

    // Heap bytes in use before the kernel started; TearDown expects the same number.
    uint32_t before = 0;
    // `agent` is where requests go and `me` is the queue named as their sender, the id of
    // `replies`.
    QueueId agent{}, me{};
    EventQueue* replies = nullptr;
    // Sockets for TearDown to close. A test that closes one early and goes on opening others takes
    // it off this list, since the system may hand the same number out again.
    std::vector<sock_t> opened;
};

// Sends 40 bytes to a READ of at most 100 and varies the minimum around 40. Minimums 1 and 40 are
// met and answered with the 40 bytes; 41 is one short, and 0 stands for the full 100, so both keep
// waiting.
TEST_F(SockAgent, ReadMinimumDecidesWhenPartialDataIsEnough) {
    struct Case {
        uint16_t minimum;
        bool answered_early;
    };
    for (Case c : {Case{0, false}, Case{1, true}, Case{40, true}, Case{41, false}}) {
        SCOPED_TRACE(c.minimum);
        sock_t client, server;
        make_pair(&client, &server);
        read_request("READ", server, 100, c.minimum, 7, 30);
        // The request has to be on the agent's books before data is sent, so that the bytes meet a
        // waiting READ and not one that finds them ready.
        ASSERT_TRUE(step_until([&] { return sock_pending_requests() == 1; }));
        ASSERT_EQ(::send(client, std::string(40, 'a').data(), 40, 0), 40);
        ASSERT_TRUE(step_until([&] { return drained(server); }));
        if (c.answered_early) {
            Reply r = next_reply();
            EXPECT_EQ(r.name, "SOCK_READ_OK");
            EXPECT_EQ(r.data, std::string(40, 'a'));
            EXPECT_EQ(r.timeout, 30);
            EXPECT_EQ(r.socket, static_cast<uint32_t>(server));
            EXPECT_EQ(r.tag, 7u);
            continue;
        }
        EXPECT_EQ(replies->event_count, 0);
        // 40 + 70 = 110 bytes have now been sent for a maximum of 100. The reply takes the 40 and
        // the first 60 of these, and 10 stay in the socket.
        ASSERT_EQ(::send(client, std::string(70, 'b').data(), 70, 0), 70);
        Reply r = next_reply();
        EXPECT_EQ(r.name, "SOCK_READ_OK");
        EXPECT_EQ(r.data, std::string(40, 'a') + std::string(60, 'b'));  // never more than the maximum
        EXPECT_EQ(sock_pending_requests(), 0u);
    }
}

TEST_F(SockAgent, DataAlreadyWaitingIsReadAtOnce) {
    sock_t client, server;
    make_pair(&client, &server);
    ASSERT_EQ(::send(client, "GET / HTTP/1.0\r\n\r\n", 18, 0), 18);
    pollfd p{server, POLLIN, 0};
    // Waits until the bytes have reached the server end; otherwise the READ could find nothing and
    // this would test the waiting path instead.
    ASSERT_EQ(poll(&p, 1, 5000), 1);
    read_request("READ", server, 1000, 1, 1);
    Reply r = next_reply();
    EXPECT_EQ(r.name, "SOCK_READ_OK");
    EXPECT_EQ(r.data, "GET / HTTP/1.0\r\n\r\n");
    // The same socket again, now watched by the readiness set.
    read_request("READ", server, 1000, 1, 2);
    ASSERT_TRUE(step_until([&] { return sock_pending_requests() == 1; }));
    ASSERT_EQ(::send(client, "again", 5, 0), 5);
    r = next_reply();
    EXPECT_EQ(r.data, "again");
    EXPECT_EQ(r.tag, 2u);
}

// Shows that a READ with data ready and a WRITE with room to send are tried directly on the
// socket. Both counters still being 0 afterwards is the proof, so a change that registers sockets
// before trying them fails here.
TEST_F(SockAgent, WorkThatCanBeDoneAtOnceNeedsNoWait) {
    sock_t client, server;
    make_pair(&client, &server);
    ASSERT_EQ(::send(client, "ping", 4, 0), 4);
    pollfd p{server, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 5000), 1);
    read_request("READ", server, 100, 1, 1);
    Reply r = next_reply();
    EXPECT_EQ(r.data, "ping");
    write_request(server, "pong", 2);
    r = next_reply();
    EXPECT_EQ(r.name, "SOCK_WRITE_OK");
    EXPECT_EQ(sock_set_calls().waits, 0u);
    EXPECT_EQ(sock_set_calls().registrations, 0u);
    char got[4];
    ASSERT_EQ(poll(&p, 1, 0), 0);  // nothing left for the server
    pollfd q{client, POLLIN, 0};
    ASSERT_EQ(poll(&q, 1, 5000), 1);
    ASSERT_EQ(recv(client, got, 4, 0), 4);
    EXPECT_EQ(std::string(got, 4), "pong");
}

TEST_F(SockAgent, KeepAliveReadsAndRepeatedInputsKeepTheirRegistration) {
    sock_t client, server;
    make_pair(&client, &server);
    // The first READ would block: the socket joins the set.
    read_request("READ", server, 100, 1, 0);
    ASSERT_TRUE(step_until([&] { return sock_pending_requests() == 1; }));
    ASSERT_EQ(::send(client, "first", 5, 0), 5);
    EXPECT_EQ(next_reply().data, "first");
    const uint32_t joined = sock_set_calls().registrations;
    EXPECT_EQ(joined, 1u);
    // Later requests of the connection: the set reports their data, no call changes it.
    for (uint32_t i = 1; i <= 3; ++i) {
        SCOPED_TRACE(i);
        std::string text = "request " + std::to_string(i);
        ASSERT_EQ(::send(client, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
        // Posted after the data was sent, the reverse of the first READ. The socket is already in
        // the set, so the count must stay at 1 through the three rounds.
        read_request("READ", server, 100, 1, i);
        Reply r = next_reply();
        EXPECT_EQ(r.data, text);
        EXPECT_EQ(r.tag, i);
    }
    EXPECT_EQ(sock_set_calls().registrations, joined);

    // A listening socket under INPUT after INPUT, as an accepting thread asks.
    std::string port = std::to_string(free_port());
    sock_t listener = keep(passive_tcp(port.c_str(), 5));
    ASSERT_NE(listener, INVALID_SOCKET);
    for (uint32_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        keep(connect_socket("127.0.0.1", port.c_str(), "tcp", nullptr, 1));
        wait_request("INPUT", listener, 20 + i);
        Reply r = next_reply();
        EXPECT_EQ(r.name, "SOCK_INPUT_OK");
        EXPECT_EQ(r.tag, 20 + i);
        sock_t accepted = INVALID_SOCKET;
        for (int tries = 0; tries < 100 && accepted == INVALID_SOCKET; ++tries) {
            // The connection has to be accepted before the next round: left pending, it would keep
            // the listener readable and the next INPUT could be answered for it. The socket is
            // non-blocking, hence the retries, up to 100 with a millisecond between them.
            accepted = accept_socket(listener);
            if (accepted == INVALID_SOCKET) usleep(1000);
        }
        ASSERT_NE(accepted, INVALID_SOCKET);
        keep(accepted);
    }
    EXPECT_EQ(sock_set_calls().registrations, joined + 1);  // added once, never removed
}

// Follows the registration count through three calls: `server` joins (1), `other` joins (2), and
// `server` leaves when data arrives that no READ wants (3). Without the last one a readiness wait
// would return at once again and again for the same unread bytes.
TEST_F(SockAgent, DataNobodyAskedForLeavesTheSetAndWaitsForTheNextRead) {
    sock_t client, server, other_client, other;
    make_pair(&client, &server);
    make_pair(&other_client, &other);
    read_request("READ", server, 100, 1, 1);
    ASSERT_TRUE(step_until([&] { return sock_pending_requests() == 1; }));
    ASSERT_EQ(::send(client, "asked", 5, 0), 5);
    EXPECT_EQ(next_reply().data, "asked");
    // A READ elsewhere keeps the agent waiting on the set.
    read_request("READ", other, 100, 1, 2);
    ASSERT_TRUE(step_until([&] { return sock_set_calls().registrations == 2; }));
    ASSERT_EQ(::send(client, "unasked", 7, 0), 7);
    for (int i = 0; i < 3; ++i) kernel_step();
    // Reported once with no READ to take it, the socket left the set (one call), so that
    // the later waits could sleep.
    EXPECT_EQ(sock_set_calls().registrations, 3u);
    EXPECT_EQ(replies->event_count, 0);
    read_request("READ", server, 100, 1, 3);
    Reply r = next_reply();
    EXPECT_EQ(r.data, "unasked");
    EXPECT_EQ(r.tag, 3u);
    // The READ on `other` is the one left; its peer has sent nothing.
    EXPECT_EQ(sock_pending_requests(), 1u);
}

// Guards the fairness between requests that can be tried at once and sockets reported by the set.
// If the agent looked at the set only when it had nothing to try, the quiet READ would wait as
// long as the busy socket had data.
TEST_F(SockAgent, ABusySocketDoesNotStarveTheSet) {
    sock_t busy_client, busy, quiet_client, quiet;
    make_pair(&busy_client, &busy);
    make_pair(&quiet_client, &quiet);
    read_request("READ", quiet, 100, 1, 1);
    ASSERT_TRUE(step_until([&] { return sock_pending_requests() == 1; }));  // tried: it waits
    // The busy socket always holds more than a READ takes, and a new READ follows every
    // reply at once: there is always a request to try.
    std::string load(60000, 'x');
    ASSERT_EQ(::send(busy_client, load.data(), load.size(), 0), static_cast<ssize_t>(load.size()));
    ASSERT_EQ(::send(quiet_client, "hello", 5, 0), 5);
    pollfd p{quiet, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 5000), 1);
    read_request("READ", busy, 100, 100, 2);
    int busy_replies = 0;
    bool quiet_answered = false;
    for (int i = 0; i < 400 && !quiet_answered; ++i) {
        kernel_step();
        while (replies->event_count > 0) {
            Reply r = next_reply();
            if (r.tag == 1) {
                EXPECT_EQ(r.data, "hello");
                quiet_answered = true;
            } else {
                ASSERT_EQ(r.size, 100u);
                ++busy_replies;
                // Posted before the next kernel step, so the agent finds new work as soon as it
                // runs again.
                read_request("READ", busy, 100, 100, 2);
            }
        }
    }
    EXPECT_TRUE(quiet_answered);
    EXPECT_LT(busy_replies, 100);
}

// A socket holds one read request at a time: the later one takes the place of the earlier, whose
// sender hears nothing. The pending count of 1 after two posts shows the replacement.
TEST_F(SockAgent, SecondReadReplacesTheFirst) {
    sock_t client, server;
    make_pair(&client, &server);
    read_request("READ", server, 100, 1, 1);
    read_request("READ", server, 100, 1, 2);
    ASSERT_TRUE(step_until([&] { return sock_pending_requests() == 1; }));
    ASSERT_EQ(::send(client, "xyz", 3, 0), 3);
    Reply r = next_reply();
    EXPECT_EQ(r.name, "SOCK_READ_OK");
    EXPECT_EQ(r.tag, 2u);
    EXPECT_EQ(r.data, "xyz");
    EXPECT_FALSE(step_for_reply(3));  // the first never answers
}

TEST_F(SockAgent, RepeatingAndHugeReadsAnswerEveryTime) {
    sock_t client, server;
    make_pair(&client, &server);
    readh_request("READRH", server, 5000, 1, 9);
    for (const char* text : {"one", "two", "three"}) {
        SCOPED_TRACE(text);
        // Makes sure the previous text has left the socket before the next is sent, so that two
        // texts cannot run together in one reply.
        ASSERT_TRUE(step_until([&] { return drained(server); }));
        ASSERT_EQ(::send(client, text, strlen(text), 0), static_cast<ssize_t>(strlen(text)));
        Reply r = next_reply();
        EXPECT_EQ(r.name, "SOCK_READH_OK");
        EXPECT_EQ(r.data, text);
        EXPECT_EQ(r.tag, 9u);
    }
    // The repeating read is still held after three replies; it takes the FLUSH below to end it.
    EXPECT_EQ(sock_pending_requests(), 1u);
    flush_request(server);
    ASSERT_TRUE(step_until([&] { return sock_pending_requests() == 0; }));
}

// A read whose maximum passes what one reply event can carry takes only what fits and
// is answered; the rest waits for the next read. (Before, the reply could not be posted
// and the requester waited for good.)
TEST_F(SockAgent, ReadsAtTheEventLimitAreAnswered) {
    struct Case {
        const char* request;
        const char* reply;
        uint32_t asked;
        // Also picks the request form in the loop below: 12 goes with READ, 14 with READH.
        uint32_t head;  // reply bytes around the data: the "dqm"/"dqh" head and the tag
    };
    for (Case c : {Case{"READ", "SOCK_READ_OK", 65420, 12}, Case{"READH", "SOCK_READH_OK", 65535, 14}}) {
        SCOPED_TRACE(c.request);
        sock_t client, server;
        make_pair(&client, &server);
        if (c.head == 12)
            read_request(c.request, server, static_cast<uint16_t>(c.asked), static_cast<uint16_t>(c.asked), 3);
        else
            readh_request(c.request, server, c.asked, c.asked, 3);
        std::string bytes(c.asked, 'x');
        std::size_t sent = 0;
        for (int i = 0; i < 500 && sent < bytes.size(); ++i) {
            // The sender and the agent share this thread. A blocking send on a full socket would
            // stop the steps that empty it, so the send must not wait and each round steps the
            // kernel once. A refused send returns -1 and is tried again.
            ssize_t n = ::send(client, bytes.data() + sent, bytes.size() - sent, MSG_DONTWAIT);
            if (n > 0) sent += static_cast<std::size_t>(n);
            kernel_step();
        }
        ASSERT_EQ(sent, bytes.size());
        Reply r = next_reply();
        EXPECT_EQ(r.name, c.reply);
        // The limit covers the whole body, so the head and tag come off it. The minimum equals the
        // maximum asked for, which can never fit; the agent has to answer at this lower figure or
        // the READ would not end.
        uint32_t fits = static_cast<uint32_t>(event_body_max(c.reply)) - c.head;
        EXPECT_EQ(r.data.size(), fits);
        EXPECT_EQ(r.data, std::string(fits, 'x'));
        EXPECT_EQ(r.tag, 3u);
        read_request("READ", server, 1000, 1, 4);
        Reply rest = next_reply();
        // What did not fit must still be in the socket, in full: the second READ gets asked minus
        // fits.
        EXPECT_EQ(rest.data, std::string(c.asked - fits, 'x'));
    }
}

// A reply the agent cannot post (the requester's queue is full) is not lost silently:
// it is reported to the operator and counted.
TEST_F(SockAgent, AReplyThatCannotBePostedIsReported) {
    sock_t client, server;
    make_pair(&client, &server);
    EventQueue* full = reply_queue("sockprobe");
    ASSERT_NE(full, nullptr);
    // With room for one event, the FILLER posted next takes the place and the agent's reply finds
    // the queue full.
    full->max_events = 1;
    ASSERT_EQ(event_post(full->id, NULL_QUEUE_ID, "FILLER", nullptr, 0, nullptr, nullptr, nullptr, 0), 0);
    uint8_t* block = nullptr;
    uint16_t size = put_sock_read_request({0, server, 100, 1, 5}, &block);
    ASSERT_NE(block, nullptr);
    // Sent with the full queue as its sender, not `me`, so the reply is directed there. The post
    // helper cannot be used for this.
    ASSERT_EQ(event_post(agent, full->id, "READ", block, size, nullptr, nullptr, nullptr, 0), 0);
    heap_free(block);
    uint32_t lost = kernel_lost_events();
    ASSERT_EQ(::send(client, "data", 4, 0), 4);
    ASSERT_TRUE(step_until([&] { return kernel_lost_events() > lost; }));
    EXPECT_EQ(kernel_lost_events(), lost + 1);
    // The request is gone although its reply was lost; the agent does not keep it to try again.
    EXPECT_EQ(sock_pending_requests(), 0u);
}

TEST_F(SockAgent, TwoWritesGoOutWholeAndInOrder) {
    sock_t client, server;
    make_pair(&client, &server, true);  // each big write blocks part-way
    std::string first(60000, 'A'), second(60000, 'B');
    // Marks the first byte of one write and the last of the other, so bytes lost, repeated or
    // swapped at the borders show in the comparison as well as bytes mixed in between.
    first[0] = '<';
    second.back() = '>';
    const size_t total = first.size() + second.size() + 4;
    // The peer reads slowly on a thread of its own (plain POSIX calls only).
    std::string got;
    // Reading here lets the main thread go on stepping the agent. The lambda holds references to
    // `got`, `client` and `total`, so the thread must be joined before they go out of scope and
    // before `got` is read. The 10-second poll ends it if the bytes stop coming.
    std::thread peer([&] {
        char buffer[1024];
        while (got.size() < total) {
            pollfd p{client, POLLIN, 0};
            if (poll(&p, 1, 10000) != 1) break;
            ssize_t n = recv(client, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            got.append(buffer, static_cast<size_t>(n));
        }
    });
    write_request(server, first, 1);
    write_request(server, second, 2);
    write_request(server, "tail", 3);
    std::vector<Reply> done;
    for (int i = 0; i < 3; ++i) done.push_back(next_reply());
    peer.join();
    EXPECT_TRUE(got == first + second + "tail") << "received " << got.size() << " bytes";
    for (uint32_t tag : {1u, 2u, 3u}) {
        // Replies are stored in order of arrival, so tag 1 must sit at index 0: the writes are
        // answered in the order they were posted.
        const Reply& r = done[tag - 1];
        EXPECT_EQ(r.name, "SOCK_WRITE_OK");
        EXPECT_EQ(r.tag, tag);
        EXPECT_EQ(r.socket, static_cast<uint32_t>(server));
    }
    EXPECT_EQ(sock_pending_requests(), 0u);
}

// WRITEM (a response header before its body): answered as written, its bytes wait in the
// socket and leave with the next bytes written on it.
TEST_F(SockAgent, MoreWriteWaitsInTheSocketForTheNextBytes) {
    sock_t client, server;
    make_pair(&client, &server);
    uint8_t body[64];
    uint16_t size = message_put(body, "dqmMq", 0, server, 4, "head", 1);
    ASSERT_EQ(event_post(agent, me, "WRITEM", body, size, nullptr, nullptr, nullptr, 0), 0);
    Reply r = next_reply();
    EXPECT_EQ(r.name, "SOCK_WRITE_OK");
    EXPECT_EQ(r.tag, 1u);
    pollfd p{client, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 50), 0);  // held back
    write_request(server, "body", 2);
    EXPECT_EQ(next_reply().tag, 2u);
    std::string got;
    char buffer[16];
    while (got.size() < 8) {
        ASSERT_EQ(poll(&p, 1, 5000), 1);
        ssize_t n = recv(client, buffer, sizeof buffer, 0);
        ASSERT_GT(n, 0);
        got.append(buffer, static_cast<size_t>(n));
    }
    EXPECT_EQ(got, "headbody");
}

// OUTPUTN (a sending thread's next turn after a write the socket took whole): answered once
// the socket's earlier writes are out, never before them and without replacing them, and
// without asking the readiness set when nothing is in the way.
TEST_F(SockAgent, OutputNowComesAfterTheWritesBeforeItAndSkipsTheSet) {
    sock_t client, server;
    make_pair(&client, &server, true);  // the write blocks part-way until the peer reads
    std::string first(60000, 'A');
    first.back() = '>';
    write_request(server, first, 1);
    wait_request("OUTPUTN", server, 2);
    for (int i = 0; i < 3; ++i) kernel_step();
    EXPECT_EQ(replies->event_count, 0);  // the write is still under way
    EXPECT_EQ(sock_pending_requests(), 2u);
    std::string got;
    char buffer[4096];
    while (got.size() < first.size()) {
        pollfd p{client, POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 5000), 1);
        ssize_t n = recv(client, buffer, sizeof buffer, 0);
        ASSERT_GT(n, 0);
        got.append(buffer, static_cast<size_t>(n));
        kernel_step();
    }
    EXPECT_TRUE(got == first) << "received " << got.size() << " bytes";
    Reply written = next_reply();
    EXPECT_EQ(written.name, "SOCK_WRITE_OK");
    EXPECT_EQ(written.tag, 1u);
    Reply ready = next_reply();
    EXPECT_EQ(ready.name, "SOCK_OUTPUT_OK");
    EXPECT_EQ(ready.tag, 2u);
    EXPECT_EQ(ready.socket, static_cast<uint32_t>(server));

    // With nothing before it: the next cycle answers, no registration, no wait.
    const sock_set_counts calls = sock_set_calls();
    wait_request("OUTPUTN", server, 3);
    Reply again = next_reply();
    EXPECT_EQ(again.name, "SOCK_OUTPUT_OK");
    EXPECT_EQ(again.tag, 3u);
    EXPECT_EQ(sock_set_calls().registrations, calls.registrations);
    EXPECT_EQ(sock_set_calls().waits, calls.waits);
    EXPECT_EQ(sock_pending_requests(), 0u);
}

// WRITEF: the peer reads the bytes and then the end of the data before the requester has
// heard of the write or closed anything, the end never before the last byte (even when the
// write blocks part-way), and the socket can still read what the peer sends after it.
TEST_F(SockAgent, FinalWriteEndsTheDataRightAfterItsLastByte) {
    for (bool small : {false, true}) {
        SCOPED_TRACE(small ? "write blocks part-way" : "write goes at once");
        sock_t client, server;
        make_pair(&client, &server, small);
        std::string bytes(small ? 60000 : 1000, 'F');
        bytes.back() = '>';
        std::string got;
        bool ended = false;
        std::thread peer([&] {
            char buffer[4096];
            for (;;) {
                pollfd p{client, POLLIN, 0};
                if (poll(&p, 1, 10000) != 1) return;
                ssize_t n = recv(client, buffer, sizeof buffer, 0);
                if (n <= 0) {
                    ended = n == 0;
                    return;
                }
                got.append(buffer, static_cast<size_t>(n));
            }
        });
        uint8_t* block = nullptr;
        uint16_t size = put_sock_write_request(
            {0, server, static_cast<uint16_t>(bytes.size()), reinterpret_cast<const uint8_t*>(bytes.data()), 9},
            &block);
        post("WRITEF", block, size);
        // The peer has everything and the end while the reply still waits to be read.
        ASSERT_TRUE(step_until([&] { return replies->event_count > 0; }));
        peer.join();
        EXPECT_TRUE(ended);
        EXPECT_TRUE(got == bytes) << "received " << got.size() << " bytes";
        Reply r = next_reply();
        EXPECT_EQ(r.name, "SOCK_WRITE_OK");
        EXPECT_EQ(r.tag, 9u);
        EXPECT_EQ(r.socket, static_cast<uint32_t>(server));
        // Only the sending side is shut: what the peer sends afterwards is still read.
        ASSERT_EQ(::send(client, "late", 4, 0), 4);
        read_request("READ", server, 100, 1, 3);
        r = next_reply();
        EXPECT_EQ(r.name, "SOCK_READ_OK");
        EXPECT_EQ(r.data, "late");
        EXPECT_EQ(sock_pending_requests(), 0u);
    }
}

// Checks where a time-out falls due and that the reply carries what had been read. The READ has
// minimum 0, so 4 bytes of 100 do not answer it and its time runs out.
TEST_F(SockAgent, TimeOutsAnswerWithWhatWasDone) {
    // Moves the monotonic clock alone, to a moment given in seconds.
    auto at = [](int64_t seconds) { kernel_set_clock(seconds * 1000); };
    sock_t client, server;
    make_pair(&client, &server);
    read_request("READ", server, 100, 0, 4, 5);
    ASSERT_TRUE(step_until([&] { return sock_pending_requests() == 1; }));
    ASSERT_EQ(::send(client, "half", 4, 0), 4);
    ASSERT_TRUE(step_until([&] { return drained(server); }));
    // Setting the calendar clock an hour on or back expires nothing: time-outs run on the
    // monotonic clock.
    kernel_set_now(1000000 + 3600);
    EXPECT_FALSE(step_for_reply(2));
    kernel_set_now(1000000 - 3600);
    EXPECT_FALSE(step_for_reply(2));
    // Taken at 1000000 with 5 seconds, the READ falls due at 1000005. At that very second it still
    // waits; at 1000006 it is answered.
    at(1000005);  // not yet: the expiry must lie before now
    EXPECT_FALSE(step_for_reply(2));
    at(1000006);
    Reply r = next_reply();
    EXPECT_EQ(r.name, "SOCK_TIMEOUT");
    EXPECT_EQ(r.timeout, 5);
    EXPECT_EQ(r.data, "half");
    EXPECT_EQ(r.tag, 4u);
    // A wait far longer than the wheel, after a long jump of the clock.
    wait_request("INPUT", server, 5, 2000);
    // The request must be taken while the clock shows 1000006, as its time counts from there. It
    // falls due at 1002006: at 1002005 nothing comes, at 1005006 the reply does.
    ASSERT_TRUE(step_until([&] { return sock_pending_requests() == 1; }));
    at(1000006 + 1999);
    EXPECT_FALSE(step_for_reply(2));
    at(1000006 + 5000);
    r = next_reply();
    EXPECT_EQ(r.name, "SOCK_TIMEOUT");
    EXPECT_EQ(r.size, 0u);
    EXPECT_EQ(r.tag, 5u);
    EXPECT_EQ(sock_pending_requests(), 0u);
}

// INPUTR answers for one connection after another without being asked again. The listener stays
// readable until the connection is accepted, so a round can bring a second reply, which is dropped
// before the next.
TEST_F(SockAgent, RepeatingInputOnListeningSocketUntilFlushed) {
    std::string port = std::to_string(free_port());
    sock_t listener = keep(passive_tcp(port.c_str(), 5));
    ASSERT_NE(listener, INVALID_SOCKET);
    wait_request("INPUTR", listener, 11);
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        sock_t c = keep(connect_socket("127.0.0.1", port.c_str(), "tcp", nullptr, 1));
        ASSERT_NE(c, INVALID_SOCKET);
        Reply r = next_reply();
        EXPECT_EQ(r.name, "SOCK_INPUT_OK");
        EXPECT_EQ(r.socket, static_cast<uint32_t>(listener));
        EXPECT_EQ(r.tag, 11u);
        sock_t accepted = INVALID_SOCKET;
        for (int tries = 0; tries < 100 && accepted == INVALID_SOCKET; ++tries) {
            accepted = accept_socket(listener);
            if (accepted == INVALID_SOCKET) usleep(1000);
        }
        ASSERT_NE(accepted, INVALID_SOCKET);
        keep(accepted);
        while (replies->event_count) event_free(event_take(replies, nullptr));  // answered twice at most
    }
    flush_request(listener);
    ASSERT_TRUE(step_until([&] { return sock_pending_requests() == 0; }));
    sock_t late = keep(connect_socket("127.0.0.1", port.c_str(), "tcp", nullptr, 1));
    ASSERT_NE(late, INVALID_SOCKET);
    // The late connection makes the listener readable once more, so silence here shows that the
    // FLUSH really ended the request.
    EXPECT_FALSE(step_for_reply(3));
}

// FLUSH takes off its sender's requests without replies and leaves another requester's
// (a transfer thread sending on the connection) to hear SOCK_CLOSED when the socket goes;
// a FLUSH that names no sender answers every request it takes off.
TEST_F(SockAgent, FlushTakesOffItsSendersRequestsSilentlyAndNoOneElses) {
    // A second queue of the same probe agent. A FLUSH from `me` must spare its requests, so
    // senders are told apart by queue and not by agent.
    EventQueue* other = queue_new(agent_find("sockprobe"), 0);
    ASSERT_NE(other, nullptr);
    const std::string big(60000, 'w');
    for (bool named : {true, false}) {
        SCOPED_TRACE(named ? "FLUSH from the requester" : "FLUSH from no one");
        sock_t client, server;
        make_pair(&client, &server, true);
        read_request("READ", server, 100, 1, 1);
        sock_write_request w{0, server, static_cast<uint16_t>(big.size()),
                             reinterpret_cast<const uint8_t*>(big.data()), 2};
        ASSERT_EQ(send_sock_write_request(agent, other->id, nullptr, nullptr, nullptr, 0, w), 0);
        // The write blocks part-way: the client reads nothing.
        ASSERT_TRUE(step_until([&] { return sock_pending_requests() == 2; }));
        // The result is not needed; the steps give the agent time to push the write until the
        // small buffers are full.
        step_for_reply(2);
        ASSERT_EQ(send_sock_flush_request(agent, named ? me : NULL_QUEUE_ID, nullptr, nullptr, nullptr, 0, {server}), 0);
        if (named) {
            ASSERT_TRUE(step_until([&] { return sock_pending_requests() == 1; }));
            // Would answer the READ if it were still held, so no reply shows that it was taken
            // off.
            ASSERT_EQ(::send(client, "late", 4, 0), 4);
            EXPECT_FALSE(step_for_reply(3));
            EXPECT_EQ(other->event_count, 0);  // the other write goes on
            close_socket(server);              // until the connection's owner closes it
            // TearDown must not close this number again: the next round opens a new pair, which
            // may be given the same one.
            opened.erase(std::find(opened.begin(), opened.end(), server));
        } else {
            Reply r = next_reply();
            EXPECT_EQ(r.name, "SOCK_CLOSED");
            EXPECT_EQ(r.tag, 1u);
        }
        ASSERT_TRUE(step_until([&] { return other->event_count > 0; }));
        Event* e = event_take(other, nullptr);
        EXPECT_STREQ(e->name, "SOCK_CLOSED");
        uint32_t tag = 0;
        ASSERT_GE(e->body_size, 4);
        // The tag is the last 4 bytes of the reply with or without data, so reading from the end
        // works for either form of SOCK_CLOSED.
        EXPECT_EQ(message_get(e->body + e->body_size - 4, "q", &tag), 0);
        EXPECT_EQ(tag, 2u);
        event_free(e);
        EXPECT_EQ(sock_pending_requests(), 0u);
        EXPECT_EQ(replies->event_count, 0);
    }
}

TEST_F(SockAgent, ConnectAnswersWithTheNewSocketOrTheErrorName) {
    std::string port = std::to_string(free_port());
    uint8_t* block = nullptr;
    uint16_t size = put_sock_connect_request({0, "tcp", "127.0.0.1", port.c_str(), 0, 0, 21}, &block);
    // Nothing listens on the free port yet, so the connection is refused. The reply is an error
    // whose text is the name of the socket error.
    post("CONNECT", block, size);
    Reply r = next_reply();
    EXPECT_EQ(r.name, "SOCK_ERROR");
    EXPECT_EQ(r.data, "WSAECONNREFUSED");
    EXPECT_EQ(r.tag, 21u);

    sock_t listener = keep(passive_tcp(port.c_str(), 5));
    ASSERT_NE(listener, INVALID_SOCKET);
    // The address and port fields serve when the service is empty.
    size = put_sock_connect_request(
        {0, "tcp", "", "", static_cast<uint16_t>(std::stoi(port)), 0x7F000001, 22}, &block);
    post("CONNECT", block, size);
    r = next_reply();
    EXPECT_EQ(r.name, "SOCK_OUTPUT_OK");
    EXPECT_EQ(r.tag, 22u);
    ASSERT_GT(r.socket, 0u);
    // The agent made this socket but the requester owns it from the reply on, so the test has to
    // close it.
    keep(static_cast<sock_t>(r.socket));
    EXPECT_TRUE(socket_valid(static_cast<sock_t>(r.socket)));
}

// Two ways for a peer to go: an orderly close, which ends a waiting READ with no data, and a
// reset, which ends a WRITE stuck part-way.
TEST_F(SockAgent, PeerClosingAnswersSockClosed) {
    sock_t client, server;
    make_pair(&client, &server);
    read_request("READ", server, 100, 1, 31);
    ASSERT_TRUE(step_until([&] { return sock_pending_requests() == 1; }));
    close_socket(client);
    Reply r = next_reply();
    EXPECT_EQ(r.name, "SOCK_CLOSED");
    EXPECT_EQ(r.size, 0u);
    EXPECT_EQ(r.tag, 31u);

    make_pair(&client, &server, true);
    write_request(server, std::string(60000, 'z'), 32);
    ASSERT_TRUE(step_until([&] { return sock_pending_requests() == 1; }));
    EXPECT_FALSE(step_for_reply(2));  // stuck: nobody reads
    // Lingering for 0 seconds makes close drop the connection with a reset instead of an orderly
    // end, so the blocked write fails at once.
    linger hard{1, 0};
    setsockopt(client, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    close_socket(client);  // a reset
    r = next_reply();
    EXPECT_EQ(r.name, "SOCK_CLOSED");
    EXPECT_EQ(r.socket, static_cast<uint32_t>(server));
    EXPECT_EQ(r.tag, 32u);
}

TEST_F(SockAgent, SocketGoneWhileWaitingAnswersTheLongClosed) {
    sock_t client, server;
    make_pair(&client, &server);
    // Minimum 0 keeps the READ waiting after 4 of its 100 bytes. They are then in the agent's
    // buffer when the socket goes, and SOCK_CLOSED has to deliver them.
    read_request("READ", server, 100, 0, 41);
    ASSERT_TRUE(step_until([&] { return sock_pending_requests() == 1; }));
    ASSERT_EQ(::send(client, "part", 4, 0), 4);
    ASSERT_TRUE(step_until([&] { return drained(server); }));
    close_socket(server);  // by the requester, while its READ waits
    Reply r = next_reply();
    EXPECT_EQ(r.name, "SOCK_CLOSED");
    EXPECT_EQ(r.data, "part");
    EXPECT_EQ(r.tag, 41u);
    // Handles that are not sockets: a pipe and a number that is not open.
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    // An open descriptor that is no socket gets the same answer as one that is gone: SOCK_CLOSED
    // with the request's tag, not an error text.
    read_request("READ", ends[0], 10, 1, 42);
    r = next_reply();
    EXPECT_EQ(r.name, "SOCK_CLOSED");
    EXPECT_EQ(r.tag, 42u);
    ::close(ends[0]);
    ::close(ends[1]);
    write_request(3999, "x", 44);
    r = next_reply();
    EXPECT_EQ(r.name, "SOCK_CLOSED");
    EXPECT_EQ(r.tag, 44u);
    EXPECT_EQ(sock_pending_requests(), 0u);
}

// A watched socket closed by its requester leaves the set with its handle, without a call
// of its own; the next socket under the same number joins the set afresh and is served. A
// watched handle that close_socket leaves open (no socket) is taken out of the set.
TEST_F(SockAgent, ClosingAWatchedHandleTakesItOutOfTheSet) {
    sock_t client, server;
    make_pair(&client, &server);
    read_request("READ", server, 100, 1, 51);
    // Once the agent has waited, the READ's socket is in the set.
    ASSERT_TRUE(step_until([&] { return sock_pending_requests() == 1 && sock_set_calls().waits > 0; }));
    const uint32_t joined = sock_set_calls().registrations;
    EXPECT_GE(joined, 1u);
    close_socket(server);
    Reply r = next_reply();
    EXPECT_EQ(r.name, "SOCK_CLOSED");
    EXPECT_EQ(r.tag, 51u);
    EXPECT_EQ(sock_set_calls().registrations, joined);

    sock_t again_client, again;
    make_pair(&again_client, &again);
    ASSERT_EQ(dup2(again, server), server);  // the new connection under the old number
    ::close(again);
    opened.erase(std::find(opened.begin(), opened.end(), again));
    read_request("READ", server, 100, 1, 52);
    ASSERT_TRUE(step_until([&] { return sock_set_calls().registrations == joined + 1; }));
    ASSERT_EQ(::send(again_client, "anew", 4, 0), 4);
    r = next_reply();
    EXPECT_EQ(r.name, "SOCK_READ_OK");
    EXPECT_EQ(r.data, "anew");
    EXPECT_EQ(r.tag, 52u);

    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    wait_request("INPUT", ends[0], 53);
    ASSERT_TRUE(step_until([&] { return sock_set_calls().registrations == joined + 2; }));
    close_socket(ends[0]);  // no socket: stays open, so it must leave the set now
    r = next_reply();
    EXPECT_EQ(r.name, "SOCK_CLOSED");
    EXPECT_EQ(r.tag, 53u);
    EXPECT_EQ(sock_set_calls().registrations, joined + 3);
    ASSERT_EQ(::write(ends[1], "x", 1), 1);
    EXPECT_FALSE(step_for_reply(3));
    ::close(ends[0]);
    ::close(ends[1]);
    EXPECT_EQ(sock_pending_requests(), 0u);
}

// The requests are posted together and answered in the same order, so the n-th row of the table
// below belongs to the n-th request and to tag n. None of them may stay on the agent's books.
TEST_F(SockAgent, MalformedRequestsAreRefusedWithTheirTexts) {
    sock_t client, server;
    make_pair(&client, &server);
    struct Case {
        const char* what;
        const char* text;
    };
    read_request("READ", server, 0, 0, 1);
    read_request("READR", 0, 100, 0, 2);
    write_request(server, "", 3);
    write_request(0, "abc", 4);
    wait_request("INPUT", 0, 5);
    wait_request("OUTPUT", 0, 6);
    // 65536 is one above the 65535 that the event limit test asks for and gets answered; the size
    // is refused here before anything is read.
    readh_request("READH", server, 65536, 0, 7);
    readh_request("READH", server, 0, 0, 8);
    // Four bytes are too few for a read request, so this one has no tag to give back. That is why
    // the tags are compared up to 8 and not for the ninth reply.
    uint8_t shortened[] = {0, 0, 0, 0};
    ASSERT_EQ(event_post(agent, me, "READ", shortened, 4, nullptr, nullptr, nullptr, 0), 0);
    const Case cases[] = {
        {"maximum 0", "Null read request"},     {"socket 0", "Null read request"},
        {"size 0", "Null write request"},       {"write socket 0", "Null write request"},
        {"input socket 0", "Null input request"}, {"output socket 0", "Null output request"},
        {"huge", "Read request too large for memory model"}, {"huge maximum 0", "Null read request"},
        {"short body", "Null read request"},
    };
    uint32_t tag = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Reply r = next_reply();
        EXPECT_EQ(r.name, "SOCK_ERROR");
        EXPECT_EQ(r.data, c.text);
        if (tag <= 8) {
            EXPECT_EQ(r.tag, tag);
        }
        ++tag;
    }
    EXPECT_EQ(sock_pending_requests(), 0u);
}

TEST_F(SockAgent, ServesFarMoreThanSixtyFourSockets) {
    constexpr int pairs = 150;
    std::vector<sock_t> clients, servers;
    for (int i = 0; i < pairs; ++i) {
        sock_t c, s;
        make_pair(&c, &s);
        clients.push_back(c);
        servers.push_back(s);
        // The tag is the index of the pair, which lets a reply be matched to its socket in
        // whatever order the replies come.
        read_request("READ", s, 16, 1, static_cast<uint32_t>(i));
    }
    ASSERT_TRUE(step_until([&] { return sock_pending_requests() == pairs; }));
    // Sent last to first, so the data does not arrive in the order of the requests.
    for (int i = pairs - 1; i >= 0; --i) ASSERT_EQ(::send(clients[i], "k", 1, 0), 1);
    std::vector<bool> seen(pairs, false);
    for (int i = 0; i < pairs; ++i) {
        Reply r = next_reply();
        ASSERT_EQ(r.name, "SOCK_READ_OK");
        // Has to stop the test on failure, as the tag is used as an index right after.
        ASSERT_LT(r.tag, static_cast<uint32_t>(pairs));
        EXPECT_EQ(r.socket, static_cast<uint32_t>(servers[r.tag]));
        EXPECT_FALSE(seen[r.tag]);
        seen[r.tag] = true;
    }
    EXPECT_EQ(sock_pending_requests(), 0u);
}

// Moves a single allocation failure along the path of a READ, one place further each round, until
// the request is stored. Rounds before that may be answered with "Out of memory"; at least one
// must be. What a refused round left behind would show in TearDown's byte count.
TEST_F(SockAgent, ShortMemoryAnswersOutOfMemoryAndLeavesNothing) {
    sock_t client, server;
    make_pair(&client, &server);
    bool refused = false, stored = false;
    for (uint32_t n = 0; n < 8 && !stored; ++n) {
        SCOPED_TRACE(n);
        read_request("READ", server, 100, 1, n);
        // Armed after the post, so the failure hits the agent's side and not the building of the
        // request.
        heap_fail_once(n);
        for (int i = 0; i < 3; ++i) kernel_step();
        // Cleared before the replies are read, because decoding an error text allocates too.
        heap_fail_clear();
        if (sock_pending_requests() == 1) stored = true;
        while (replies->event_count) {
            Reply r = next_reply();
            if (r.name == "SOCK_ERROR") {
                EXPECT_EQ(r.data, "Out of memory");
                refused = true;
            }
        }
    }
    EXPECT_TRUE(refused);
    EXPECT_TRUE(stored);
}

// Here the READ is already stored and memory runs out when its data is to be taken. The agent's
// thread ends, and its requests go with it, so the pending count must fall to 0.
TEST_F(SockAgent, NoMemoryForAReadBufferEndsTheAgent) {
    sock_t client, server;
    make_pair(&client, &server);
    read_request("READ", server, 100, 0, 1);
    ASSERT_TRUE(step_until([&] { return sock_pending_requests() == 1; }));
    ASSERT_EQ(::send(client, "some", 4, 0), 4);
    pollfd p{server, POLLIN, 0};
    // The data has to be there before allocations start to fail, so that the agent has something
    // to read on its next steps. No kernel step lies in between, so it cannot have taken the bytes
    // earlier.
    ASSERT_EQ(poll(&p, 1, 5000), 1);
    heap_fail_after(0);
    for (int i = 0; i < 5 && thread_find("arksock", ""); ++i) kernel_step();
    heap_fail_clear();
    EXPECT_EQ(thread_find("arksock", ""), nullptr);
    EXPECT_EQ(sock_pending_requests(), 0u);
}

TEST_F(SockAgent, ShutdownDropsPendingRequestsWithoutReplies) {
    sock_t client, server;
    make_pair(&client, &server);
    read_request("READ", server, 100, 1, 1);
    // Placed on the client end because a second read on `server` would replace the first, and two
    // requests are wanted.
    readh_request("READH", client, 100, 1, 2);
    ASSERT_TRUE(step_until([&] { return sock_pending_requests() == 2; }));
    request_shutdown();
    // Gives the thread up to 10 steps to end and stops as soon as it is gone.
    for (int i = 0; i < 10 && thread_find("arksock", ""); ++i) kernel_step();
    EXPECT_EQ(thread_find("arksock", ""), nullptr);
    EXPECT_EQ(sock_pending_requests(), 0u);
    while (replies->event_count) {
        Event* e = event_take(replies, nullptr);
        EXPECT_STREQ(e->name, "SHUTDOWN");  // every queue gets one; no socket reply comes
        event_free(e);
    }
}

}  // namespace
