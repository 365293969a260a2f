// The transfer agent with the real socket and timer agents over loopback pairs. Replies
// go to a bare queue of a probe agent (a queue without threads keeps its events), which
// the tests read after stepping the kernel. The far end of each pair is the peer: a
// std::thread reads what the agent sends, the test writes what the agent receives.
#include "transfer/transfer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kernel/console.h"
#include "kernel/kernel.h"
#include "kernel/message.h"
#include "net/sockagent.h"
#include "net/socklayer.h"
#include "tests/sockets.h"
#include "util/memory.h"

namespace {

struct Reply {
    std::string name;
    std::vector<uint8_t> body;
    // TRAN_PUT_OK, TRAN_GET_OK, TRAN_PUTB_OK: the "d" number.
    uint32_t number() const { return body.size() >= 2 ? (body[0] << 8 | body[1]) : 0xFFFFFFFF; }
    // TRAN_ERROR: the text of "sqq".
    std::string text() const { return body.empty() ? "" : std::string(reinterpret_cast<const char*>(body.data())); }
};

std::vector<std::string> console_lines;
void hook(const char* line) { console_lines.emplace_back(line); }

std::string pattern(std::size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (char& c : bytes) c = static_cast<char>(random());
    return bytes;
}

std::string read_file(const std::string& name) {
    std::ifstream in(name, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

void write_file(const std::string& name, const std::string& bytes) {
    std::ofstream out(name, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// Reads what arrives on the peer's end until `expected` bytes or the end of the stream
// (or ten quiet seconds), `piece` bytes at most at a time. With a gate it reads nothing
// until the gate opens (or the reader goes).
class Reader {
public:
    Reader(sock_t socket, std::size_t expected, const std::atomic<bool>* gate = nullptr, std::size_t piece = 65536)
        : worker([this, socket, expected, gate, piece] {
              while (gate && !*gate && !quit) std::this_thread::sleep_for(std::chrono::milliseconds(1));
              std::vector<char> chunk(piece);
              while (got.size() < expected && !quit) {
                  pollfd p{socket, POLLIN, 0};
                  if (poll(&p, 1, 10000) != 1) break;
                  ssize_t n = recv(socket, chunk.data(), chunk.size(), 0);
                  if (n <= 0) {
                      if (n < 0 && errno == EAGAIN) continue;
                      break;
                  }
                  got.append(chunk.data(), static_cast<std::size_t>(n));
                  count += static_cast<std::size_t>(n);
              }
              finished = true;
          }) {}
    ~Reader() {
        quit = true;
        if (worker.joinable()) worker.join();
    }
    const std::string& bytes() {
        if (worker.joinable()) worker.join();
        return got;
    }
    bool done() const { return finished; }
    std::size_t received() const { return count; }

private:
    std::string got;
    std::atomic<std::size_t> count{0};
    std::atomic<bool> finished{false};
    std::atomic<bool> quit{false};
    std::thread worker;
};

class Transfer : public ::testing::Test {
protected:
    void SetUp() override {
        before = heap_bytes_in_use();
        console_lines.clear();
        saved_echo = console_echo;
        console_echo = 0;
        console_hook = hook;
        char pattern_name[] = "/tmp/arktran-XXXXXX";
        ASSERT_NE(mkdtemp(pattern_name), nullptr);
        dir = pattern_name;
        start_kernel();
    }
    void TearDown() override {
        stop_kernel();
        kernel_set_clock(0);
        for (sock_t s : opened) close_socket(s);
        console_hook = nullptr;
        console_echo = saved_echo;
        std::string command = "rm -rf '" + dir + "'";
        EXPECT_EQ(std::system(command.c_str()), 0);
        EXPECT_EQ(heap_bytes_in_use(), before);
    }

    void start_kernel() {
        ASSERT_EQ(kernel_init(), 0);
        ASSERT_EQ(transfer_init(), 0);
        EXPECT_EQ(transfer_init(), 0);  // declared once
        Thread* master = thread_find(TRANSFER_AGENT, "");
        ASSERT_NE(master, nullptr);
        agent = master->queue->id;
        replies = reply_queue("tranprobe");
        ASSERT_NE(replies, nullptr);
        me = replies->id;
        for (int i = 0; i < 10; ++i) kernel_step();  // the agents start
    }
    // SHUTDOWN for everyone, then the kernel ends.
    void stop_kernel() {
        heap_fail_clear();
        request_shutdown();
        for (int i = 0; i < 1000 && kernel_step() != 0; ++i) {
        }
        kernel_term();
    }

    std::string path(const char* name) const { return dir + "/" + name; }
    sock_t keep(sock_t s) {
        opened.push_back(s);
        return s;
    }
    // A loopback pair (tests/sockets.h), closed at the end: *near is the agent's end,
    // *far the peer's. A `buffer` size makes both the agent's send buffer and the peer's
    // receive buffer small.
    void make_pair(sock_t* near, sock_t* far, int buffer = 0) {
        make_loopback_pair(far, near, buffer);
        keep(*near);
        keep(*far);
    }
    // Bytes the agent has sent on the pair that the peer has not read yet.
    static int in_flight(sock_t near, sock_t far) {
        int unsent = 0, unread = 0;
        (void)ioctl(near, SIOCOUTQ, &unsent);
        (void)ioctl(far, FIONREAD, &unread);
        return unsent + unread;
    }
    // Steps the kernel until a send to a peer that reads nothing is held up: more than
    // the first chunk is out, two steps moved no byte more, and the socket agent holds a
    // request (the sender waits for room).
    void step_until_stuck(sock_t near, sock_t far) {
        int last = -1;
        int still = 0;
        for (int i = 0; i < 2000; ++i) {
            kernel_step();
            int now = in_flight(near, far);
            still = now == last ? still + 1 : 0;
            last = now;
            if (now > TRANSFER_CHUNK && still >= 2 && sock_pending_requests() > 0) return;
        }
        ADD_FAILURE() << "the send never filled the socket";
    }
    void send_peer(sock_t far, const std::string& bytes) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = ::send(far, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n < 0 && errno == EAGAIN) {
                kernel_step();
                continue;
            }
            ASSERT_GT(n, 0);
            done += static_cast<std::size_t>(n);
        }
    }
    // The peer stops sending: the agent sees the end of the stream.
    static void end_peer(sock_t far) { ::shutdown(far, SHUT_WR); }

    template <class... Values>
    void request(const char* name, const char* format, Values... values) {
        uint8_t body[70000];
        uint16_t size = message_put(body, format, values...);
        ASSERT_EQ(event_post(agent, me, name, body, size, nullptr, nullptr, nullptr, 0), 0);
    }

    // A file request in the body its method takes (start, limit and the ignored field 0).
    void file_request(const char* method, sock_t socket, const std::string& name, int32_t start = 0,
                      int32_t limit = 0) {
        std::string m = method;
        if (m == "PUT_FILE" || m == "GET_FILE")
            request(method, "qs", socket, name.c_str());
        else if (m == "PUT_SLICE" || m == "GET_SLICE")
            request(method, "qsqq", socket, name.c_str(), start, limit);
        else if (m == "GET_APPEND")
            request(method, "qsd", socket, name.c_str(), 0);
        else
            request(method, "qsdqq", socket, name.c_str(), 0, start, limit);
    }

    // Steps the kernel until `count` replies are queued (a step waits at most 0.2 s for
    // sockets; with no thread ready it rests 10 ms, as the main loop would, so that the
    // timer's alarms can come). Gives up after `steps` steps or 30 seconds, so that a lost
    // reply fails the test instead of hanging it.
    bool step_for_replies(std::size_t count = 1, int steps = 20000) {
        auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        for (int i = 0; i < steps && transfer_replies() < count && std::chrono::steady_clock::now() < give_up; ++i)
            if (kernel_step() == 0) usleep(10000);
        return transfer_replies() >= count;
    }
    std::size_t transfer_replies() {
        std::size_t count = 0;
        for (Event* e = event_next(replies, nullptr); e; e = event_next(replies, e))
            if (std::strncmp(e->name, "TRAN_", 5) == 0) ++count;
        return count;
    }
    Reply next_reply() {
        Reply r;
        if (!step_for_replies()) return r;
        for (;;) {
            Event* e = event_take(replies, nullptr);
            r.name = e->name;
            r.body.assign(e->body, e->body + e->body_size);
            event_free(e);
            if (r.name.rfind("TRAN_", 0) == 0) return r;
        }
    }
    bool console_has(const std::string& text) const {
        for (const std::string& line : console_lines)
            if (line.find(text) != std::string::npos) return true;
        return false;
    }
    // Descriptors of regular files open in the process.
    static std::size_t open_files() {
        std::size_t count = 0;
        struct stat status {};
        for (int fd = 0; fd < 4096; ++fd)
            if (fstat(fd, &status) == 0 && S_ISREG(status.st_mode)) ++count;
        return count;
    }
    static bool nothing_waiting(sock_t far) {
        char c;
        return recv(far, &c, 1, MSG_PEEK | MSG_DONTWAIT) < 0 && errno == EAGAIN;
    }

    uint32_t before = 0;
    int16_t saved_echo = 1;
    std::string dir;
    QueueId agent{}, me{};
    EventQueue* replies = nullptr;
    std::vector<sock_t> opened;
};

// --- Sending files ----------------------------------------------------------------------

TEST_F(Transfer, SlicesSendTheBytesAskedFor) {
    const std::string content = pattern(1000, 1);
    write_file(path("page.bin"), content);
    struct Case {
        const char* method;
        int32_t start;
        int32_t limit;
        std::size_t from;
        std::size_t count;
    };
    const Case cases[] = {
        {"PUT_SLICE", 100, 50, 100, 50},    // bytes 100 to 149
        {"PUT_SLICE", 100, 0, 100, 900},    // no limit: to the end
        {"PUT_SLICE", 0, -5, 0, 1000},      // a negative limit is none
        {"PUT_SLICE", 990, 50, 990, 10},    // the end comes first
        {"PUT_SLICE", 2000, 0, 0, 0},       // past the end: nothing
        {"PUT_FILE", 0, 0, 0, 1000},
    };
    sock_t near, far;
    ASSERT_NO_FATAL_FAILURE(make_pair(&near, &far));
    std::string name = path("page.bin");
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + std::to_string(c.start) + " " + std::to_string(c.limit));
        Reader reader(far, c.count);
        file_request(c.method, near, name, c.start, c.limit);
        Reply r = next_reply();
        EXPECT_EQ(r.name, "TRAN_PUT_OK");
        EXPECT_EQ(r.number(), c.count);
        EXPECT_TRUE(reader.bytes() == content.substr(c.from, c.count));
        EXPECT_TRUE(nothing_waiting(far));
        EXPECT_EQ(transfer_active_threads(), 0);
    }
}

TEST_F(Transfer, FilesAroundTheChunkSizesArriveWhole) {
    // A file of one chunk goes through the buffer, a longer one without a copy from its
    // first byte, in turns of whole segments; on both sides of each boundary every byte
    // arrives once, in order, from the slice's start.
    struct Case {
        std::size_t size;
        int32_t start;
    };
    const Case cases[] = {
        {4095, 0},                       {4097, 0},
        {TRANSFER_CHUNK, 0},             {TRANSFER_CHUNK + 1, 0},
        {TRANSFER_CHUNK + 4097, 0},
        {TRANSFER_CHUNK + 3, 2},         // the slice's rest is one chunk: no zero-copy part
        {3 * TRANSFER_CHUNK + 5, 4099},  // without a copy from an odd place
        {TRANSFER_TURN + 1, 1},          // a turn and one byte
    };
    sock_t near, far;
    ASSERT_NO_FATAL_FAILURE(make_pair(&near, &far));
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.size) + " from " + std::to_string(c.start));
        const std::string content = pattern(c.size, 3);
        std::string name = dir + "/edge" + std::to_string(c.size) + ".bin";
        write_file(name, content);
        std::size_t count = c.size - static_cast<std::size_t>(c.start);
        Reader reader(far, count);
        file_request("PUT_SLICE", near, name, c.start, 0);
        Reply r = next_reply();
        EXPECT_EQ(r.name, "TRAN_PUT_OK");
        EXPECT_EQ(r.number(), count & 0xFFFF);
        EXPECT_TRUE(reader.bytes() == content.substr(static_cast<std::size_t>(c.start)));
        EXPECT_TRUE(nothing_waiting(far));
        EXPECT_EQ(transfer_active_threads(), 0);
    }
}

TEST_F(Transfer, AnEmptyFileIsAnsweredAtOnceWithoutWriting) {
    write_file(path("empty"), "");
    sock_t near, far;
    ASSERT_NO_FATAL_FAILURE(make_pair(&near, &far));
    file_request("PUT_FILE", near, path("empty"));
    Reply r = next_reply();
    EXPECT_EQ(r.name, "TRAN_PUT_OK");
    EXPECT_EQ(r.number(), 0u);
    for (int i = 0; i < 5; ++i) kernel_step();
    EXPECT_TRUE(nothing_waiting(far));
}

TEST_F(Transfer, TenMegabytesArriveByteForByte) {
    const std::size_t size = 10 * 1024 * 1024 + 123;  // the reply counts the low 16 bits: 123
    const std::string content = pattern(size, 2);
    write_file(path("big.bin"), content);
    sock_t near, far;
    ASSERT_NO_FATAL_FAILURE(make_pair(&near, &far));
    Reader reader(far, size);
    file_request("PUT_SLICE", near, path("big.bin"));
    ASSERT_TRUE(step_for_replies(1, 200000));
    Reply r = next_reply();
    EXPECT_EQ(r.name, "TRAN_PUT_OK");
    EXPECT_EQ(r.number(), 123u);
    const std::string& got = reader.bytes();
    ASSERT_EQ(got.size(), size);
    EXPECT_TRUE(got == content);
    // The socket holds nothing back once the send has ended: a next reply goes out at once.
    int corked = -1;
    socklen_t length = sizeof corked;
    ASSERT_EQ(getsockopt(near, IPPROTO_TCP, TCP_CORK, &corked, &length), 0);
    EXPECT_EQ(corked, 0);
}

TEST_F(Transfer, APeerThatGoesAwayEndsTheSendWithClosed) {
    write_file(path("big.bin"), pattern(4 * 1024 * 1024, 3));
    sock_t near, far;
    ASSERT_NO_FATAL_FAILURE(make_pair(&near, &far));
    file_request("PUT_FILE", near, path("big.bin"));
    step_until_stuck(near, far);
    EXPECT_EQ(transfer_replies(), 0u);
    // Unread data makes the close a reset.
    struct linger now{1, 0};
    setsockopt(far, SOL_SOCKET, SO_LINGER, &now, sizeof now);
    close_socket(far);
    opened.erase(std::find(opened.begin(), opened.end(), far));
    Reply r = next_reply();
    EXPECT_EQ(r.name, "TRAN_CLOSED");
    EXPECT_EQ(r.body, std::vector<uint8_t>({0}));
    EXPECT_EQ(transfer_active_threads(), 0);
}

TEST_F(Transfer, ASlowReaderGetsEveryByteOfTheSlice) {
    // Small buffers and a reader that takes 4 KiB at a time: the send waits for room
    // many times, and goes on from the right place of the file each time.
    const std::size_t size = 4 * 1024 * 1024 + 11;
    const std::string content = pattern(size, 6);
    write_file(path("big.bin"), content);
    struct Case {
        int32_t start;
        int32_t limit;
        std::size_t count;
    };
    const Case cases[] = {
        {12345, 3 * 1024 * 1024 + 7, 3 * 1024 * 1024 + 7},
        {1024 * 1024 + 1, 0, size - (1024 * 1024 + 1)},  // to the end
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.start) + " " + std::to_string(c.limit));
        sock_t near, far;
        ASSERT_NO_FATAL_FAILURE(make_pair(&near, &far, 16384));
        std::atomic<bool> go{false};
        Reader reader(far, c.count, &go, 4096);
        file_request("PUT_SLICE", near, path("big.bin"), c.start, c.limit);
        step_until_stuck(near, far);
        EXPECT_EQ(transfer_replies(), 0u);
        EXPECT_EQ(sock_pending_requests(), 1u) << "the sender waits at the socket agent";
        EXPECT_EQ(transfer_active_threads(), 1);
        go = true;
        Reply r = next_reply();
        EXPECT_EQ(r.name, "TRAN_PUT_OK");
        EXPECT_EQ(r.number(), c.count & 0xFFFF);
        const std::string& got = reader.bytes();
        ASSERT_EQ(got.size(), c.count);
        EXPECT_TRUE(got == content.substr(static_cast<std::size_t>(c.start), c.count));
        EXPECT_TRUE(nothing_waiting(far));
    }
}

TEST_F(Transfer, LargeSendsOnTwoSocketsAndABlockGoOnSideBySide) {
    // One send whose peer reads nothing for now, one whose peer reads all, and a block
    // asked for while the second is under way: the block is answered before that send
    // ends, and the held-up send neither holds back the other nor loses a byte.
    const std::size_t size = 24 * 1024 * 1024 + 5;
    const std::string first = pattern(size, 7);
    const std::string second = pattern(size, 8);
    write_file(path("first.bin"), first);
    write_file(path("second.bin"), second);
    sock_t held_near, held_far, free_near, free_far, block_near, block_far;
    ASSERT_NO_FATAL_FAILURE(make_pair(&held_near, &held_far, 65536));
    ASSERT_NO_FATAL_FAILURE(make_pair(&free_near, &free_far));
    ASSERT_NO_FATAL_FAILURE(make_pair(&block_near, &block_far));
    std::atomic<bool> go{false};
    Reader held(held_far, size, &go);
    Reader running(free_far, size);
    Reader block(block_far, 12);
    file_request("PUT_FILE", held_near, path("first.bin"));
    file_request("PUT_FILE", free_near, path("second.bin"));
    for (int i = 0; i < 100000 && running.received() < 2 * TRANSFER_CHUNK; ++i) kernel_step();
    ASSERT_GE(running.received(), 2u * TRANSFER_CHUNK);
    request("PUT_BLOCK", "qmM", block_near, 10, "0123456789");
    std::vector<std::string> names;
    names.push_back(next_reply().name);
    Reply done = next_reply();
    names.push_back(done.name);
    EXPECT_EQ(names, (std::vector<std::string>{"TRAN_PUTB_OK", "TRAN_PUT_OK"}));
    EXPECT_EQ(done.number(), 5u);
    EXPECT_TRUE(running.bytes() == second);
    EXPECT_EQ(block.bytes(), std::string("\x00\x0a" "0123456789", 12));
    EXPECT_EQ(transfer_active_threads(), 1) << "the held-up send is still waiting";
    EXPECT_EQ(transfer_replies(), 0u);
    go = true;
    Reply last = next_reply();
    EXPECT_EQ(last.name, "TRAN_PUT_OK");
    EXPECT_TRUE(held.bytes() == first);
}

TEST_F(Transfer, AWriteAheadOfTheSliceReachesThePeerFirst) {
    // The requester writes a header and asks for the file at once, without waiting for
    // the write's answer; the header is still partly unsent when the file's turn comes.
    const std::string header = pattern(60000, 9);
    const std::string content = pattern(2 * 1024 * 1024 + 3, 10);
    write_file(path("body.bin"), content);
    sock_t near, far;
    ASSERT_NO_FATAL_FAILURE(make_pair(&near, &far, 16384));
    std::atomic<bool> go{false};
    Reader reader(far, header.size() + content.size(), &go);
    Thread* sockets = thread_find("arksock", "");
    ASSERT_NE(sockets, nullptr);
    uint8_t body[70000];
    uint16_t size = message_put(body, "dqmMq", 0, near, static_cast<int>(header.size()), header.data(), 1);
    ASSERT_EQ(event_post(sockets->queue->id, me, "WRITE", body, size, nullptr, nullptr, nullptr, 0), 0);
    file_request("PUT_SLICE", near, path("body.bin"));
    step_until_stuck(near, far);
    go = true;
    Reply r = next_reply();
    EXPECT_EQ(r.name, "TRAN_PUT_OK");
    EXPECT_TRUE(reader.bytes() == header + content);
}

TEST_F(Transfer, AFileThatShrinksDuringTheSendEndsWithWhatIsLeft) {
    const std::string content = pattern(4 * 1024 * 1024, 11);
    const std::size_t left = 1024 * 1024 + 3;
    write_file(path("shrinks.bin"), content);
    sock_t near, far;
    ASSERT_NO_FATAL_FAILURE(make_pair(&near, &far, 16384));
    std::atomic<bool> go{false};
    Reader reader(far, left, &go);
    file_request("PUT_FILE", near, path("shrinks.bin"));
    step_until_stuck(near, far);
    ASSERT_LT(in_flight(near, far), static_cast<int>(left));
    ASSERT_EQ(truncate(path("shrinks.bin").c_str(), static_cast<off_t>(left)), 0);
    go = true;
    Reply r = next_reply();
    EXPECT_EQ(r.name, "TRAN_PUT_OK");
    EXPECT_EQ(r.number(), 3u);
    EXPECT_TRUE(reader.bytes() == content.substr(0, left));
    for (int i = 0; i < 5; ++i) kernel_step();
    EXPECT_TRUE(nothing_waiting(far));
}

TEST_F(Transfer, FilesPastTwoGigabytesAreSentFromWhereTheSliceStarts) {
    // A sparse file of 2 GiB and a few bytes, with a mark at its end, counted by a peer
    // that keeps only the tail: a slice that starts just below 2 GiB goes through the
    // buffer, one that starts a MiB below goes on in zero-copy turns across the 2 GiB
    // position.
    const int64_t size = (int64_t{1} << 31) + 3;
    const std::string mark = "the end";
    {
        int fd = ::open(path("huge.bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(pwrite(fd, mark.data(), mark.size(), size - static_cast<int64_t>(mark.size())),
                  static_cast<ssize_t>(mark.size()));
        ::close(fd);
    }
    struct Case {
        const char* method;
        int32_t start;
        int64_t count;
    };
    const Case cases[] = {
        {"PUT_SLICE", INT32_MAX - 9, size - (INT32_MAX - 9)},
        {"PUT_SLICE", INT32_MAX - (1 << 20), size - (INT32_MAX - (1 << 20))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.start);
        sock_t near, far;
        ASSERT_NO_FATAL_FAILURE(make_pair(&near, &far));
        int64_t count = 0;
        std::string tail;
        std::thread peer([&] {
            std::vector<char> chunk(1 << 20);
            while (count < c.count) {
                pollfd p{far, POLLIN, 0};
                if (poll(&p, 1, 10000) != 1) break;
                ssize_t n = recv(far, chunk.data(), chunk.size(), 0);
                if (n <= 0) break;
                count += n;
                auto got = static_cast<std::size_t>(n);
                std::size_t keep = got < 16 ? got : 16;
                tail.append(chunk.data() + got - keep, keep);
                if (tail.size() > 16) tail.erase(0, tail.size() - 16);
            }
        });
        file_request(c.method, near, path("huge.bin"), c.start);
        Reply r = next_reply();
        peer.join();
        EXPECT_EQ(r.name, "TRAN_PUT_OK");
        EXPECT_EQ(r.number(), static_cast<uint32_t>(c.count & 0xFFFF));
        EXPECT_EQ(count, c.count);
        EXPECT_EQ(tail.substr(tail.size() - mark.size()), mark);
    }
}

// --- Receiving files --------------------------------------------------------------------

TEST_F(Transfer, ReceivedFilesHoldWhatThePeerSentUntilItClosed) {
    const std::string content = pattern(100 * 1024 + 7, 4);
    for (const char* method : {"GET_FILE", "GET_SLICE"}) {
        SCOPED_TRACE(method);
        sock_t near, far;
        ASSERT_NO_FATAL_FAILURE(make_pair(&near, &far));
        std::string name = path(method);
        write_file(name, "old contents that must go");
        file_request(method, near, name, 5, 5);  // start and limit are not used when receiving
        send_peer(far, content);
        end_peer(far);
        Reply r = next_reply();
        EXPECT_EQ(r.name, "TRAN_GET_OK");
        EXPECT_EQ(r.number(), (100 * 1024 + 7) & 0xFFFFu);
        EXPECT_TRUE(read_file(name) == content);
        EXPECT_EQ(transfer_active_threads(), 0);
    }
    // A new file is readable and writable by its owner only.
    sock_t near, far;
    ASSERT_NO_FATAL_FAILURE(make_pair(&near, &far));
    file_request("GET_FILE", near, path("new"));
    end_peer(far);
    EXPECT_EQ(next_reply().name, "TRAN_GET_OK");
    struct stat status {};
    ASSERT_EQ(stat(path("new").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, static_cast<mode_t>(0600));
    EXPECT_EQ(status.st_size, 0);
}

// --- Text -----------------------------------------------------------------------------

TEST_F(Transfer, TextGetsCrLfLineEndsBothWays) {
    struct Case {
        const char* what;
        const char* method;
        std::string input;
        std::string output;
    };
    const Case cases[] = {
        {"bare LF", "GET_TEXT", "one\ntwo\n", "one\r\ntwo\r\n"},
        {"CR and Ctrl-Z dropped", "GET_TEXT", "a\r\nb\x1a\n\r", "a\r\nb\r\n"},
        {"a zero byte ends the chunk", "GET_TEXT", std::string("keep\0lost\n", 10), "keep"},
        {"appended", "GET_APPEND", "new\n", "old\r\nnew\r\n"},
        {"sent as text", "PUT_TEXT", "x\ny\r\n\x1a", "x\r\ny\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        sock_t near, far;
        ASSERT_NO_FATAL_FAILURE(make_pair(&near, &far));
        std::string name = path("text.txt");
        write_file(name, std::strcmp(c.method, "GET_APPEND") == 0 ? "old\r\n" : "");
        if (std::strcmp(c.method, "PUT_TEXT") == 0) {
            write_file(name, c.input);
            Reader reader(far, c.output.size() + 1);  // one more than expected: nothing else comes
            file_request(c.method, near, name);
            Reply r = next_reply();
            EXPECT_EQ(r.name, "TRAN_PUT_OK");
            EXPECT_EQ(r.number(), c.output.size());
            ::shutdown(near, SHUT_WR);
            EXPECT_EQ(reader.bytes(), c.output);
        } else {
            file_request(c.method, near, name);
            send_peer(far, c.input);
            end_peer(far);
            Reply r = next_reply();
            EXPECT_EQ(r.name, "TRAN_GET_OK");
            EXPECT_EQ(read_file(name), c.output);
        }
    }
}

TEST_F(Transfer, ATextChunkOfOnlyCarriageReturnsIsSkipped) {
    // 16384 bytes that convert to nothing, then one line: the empty chunk is never written.
    write_file(path("cr.txt"), std::string(16384, '\r') + "end\n");
    sock_t near, far;
    ASSERT_NO_FATAL_FAILURE(make_pair(&near, &far));
    Reader reader(far, 5);
    file_request("PUT_TEXT", near, path("cr.txt"));
    Reply r = next_reply();
    EXPECT_EQ(r.name, "TRAN_PUT_OK");
    EXPECT_EQ(r.number(), 5u);
    EXPECT_EQ(reader.bytes(), "end\r\n");
}

// --- Blocks -----------------------------------------------------------------------------

TEST_F(Transfer, PutBlocksGoOutAsLengthThenData) {
    struct Case {
        const char* method;
        std::size_t size;
        std::string prefix;
        const char* reply;
    };
    const Case cases[] = {
        {"PUT_BLOCK", 10, std::string("\x00\x0a", 2), "TRAN_PUTB_OK"},
        {"PUT_BLOCK", 0, std::string("\x00\x00", 2), "TRAN_PUTB_OK"},
        {"PUT_BLOCK", 40000, std::string("\x9c\x40", 2), "TRAN_PUTB_OK"},  // in two socket writes
        {"PUT_HUGE", 5, std::string("\x00\x00\x00\x05", 4), "TRAN_PUTH_OK"},
        {"PUT_HUGE", 65000, std::string("\x00\x00\xfd\xe8", 4), "TRAN_PUTH_OK"},
    };
    sock_t near, far;
    ASSERT_NO_FATAL_FAILURE(make_pair(&near, &far));
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + std::to_string(c.size));
        const std::string data = pattern(c.size, static_cast<unsigned>(c.size));
        Reader reader(far, c.prefix.size() + c.size);
        if (std::strcmp(c.method, "PUT_HUGE") == 0)
            request(c.method, "qhH", near, static_cast<uint32_t>(c.size), data.data());
        else
            request(c.method, "qmM", near, static_cast<int>(c.size), data.data());
        Reply r = next_reply();
        EXPECT_EQ(r.name, c.reply);
        if (r.name == "TRAN_PUTH_OK")
            EXPECT_EQ(r.body, std::vector<uint8_t>({0, 0, uint8_t(c.size >> 8), uint8_t(c.size)}));
        else
            EXPECT_EQ(r.number(), c.size);
        EXPECT_TRUE(reader.bytes() == c.prefix + data);
        EXPECT_EQ(transfer_pending_blocks(), 0u);
    }
}

TEST_F(Transfer, GetBlocksReadTheLengthThenExactlyThatMuch) {
    sock_t near, far;
    ASSERT_NO_FATAL_FAILURE(make_pair(&near, &far));
    // Two blocks asked for on one socket at once are read one after the other; the
    // bytes after the second stay on the socket.
    request("GET_BLOCK", "q", near);
    request("GET_BLOCK", "q", near);
    send_peer(far, std::string("\x00\x05hello\x00\x03" "abcLEFT", 16));
    Reply first = next_reply();
    Reply second = next_reply();
    EXPECT_EQ(first.name, "TRAN_GETB_OK");
    EXPECT_EQ(first.body, std::vector<uint8_t>({0, 5, 'h', 'e', 'l', 'l', 'o'}));
    EXPECT_EQ(second.name, "TRAN_GETB_OK");
    EXPECT_EQ(second.body, std::vector<uint8_t>({0, 3, 'a', 'b', 'c'}));
    char left[8] = {};
    for (int i = 0; i < 5; ++i) kernel_step();
    EXPECT_EQ(recv(near, left, sizeof left, MSG_DONTWAIT), 4);
    EXPECT_STREQ(left, "LEFT");

    request("GET_HUGE", "q", near);
    send_peer(far, std::string("\x00\x00\x00\x02xy", 6));
    Reply huge = next_reply();
    EXPECT_EQ(huge.name, "TRAN_GETH_OK");
    EXPECT_EQ(huge.body, std::vector<uint8_t>({0, 0, 0, 2, 'x', 'y'}));

    request("GET_BLOCK", "q", near);
    send_peer(far, std::string("\x00\x00", 2));
    Reply empty = next_reply();
    EXPECT_EQ(empty.name, "TRAN_GETB_OK");
    EXPECT_EQ(empty.body, std::vector<uint8_t>({0, 0}));
    EXPECT_EQ(transfer_pending_blocks(), 0u);
}

TEST_F(Transfer, ABlockSocketClosedByThePeerAnswersClosedOnce) {
    sock_t near, far;
    ASSERT_NO_FATAL_FAILURE(make_pair(&near, &far));
    request("GET_BLOCK", "q", near);
    request("GET_BLOCK", "q", near);
    send_peer(far, std::string("\x00", 1));
    end_peer(far);
    Reply r = next_reply();
    EXPECT_EQ(r.name, "TRAN_CLOSED");
    EXPECT_EQ(r.body, std::vector<uint8_t>({0}));
    for (int i = 0; i < 20; ++i) kernel_step();
    EXPECT_EQ(transfer_replies(), 0u) << "the other request on the socket goes without a reply";
    EXPECT_EQ(transfer_pending_blocks(), 0u);

    // A put to a peer that has reset the connection: the write's SOCK_CLOSED ("qq").
    sock_t gone_near, gone_far;
    ASSERT_NO_FATAL_FAILURE(make_pair(&gone_near, &gone_far));
    struct linger now{1, 0};
    setsockopt(gone_far, SOL_SOCKET, SO_LINGER, &now, sizeof now);
    close_socket(gone_far);
    opened.erase(std::find(opened.begin(), opened.end(), gone_far));
    usleep(10000);
    const std::string data(100, 'x');
    request("PUT_BLOCK", "qmM", gone_near, 100, data.data());
    Reply put = next_reply();
    EXPECT_EQ(put.name, "TRAN_CLOSED");
    for (int i = 0; i < 20; ++i) kernel_step();
    EXPECT_EQ(transfer_replies(), 0u) << "the data write's own SOCK_CLOSED matches nothing";
    EXPECT_EQ(transfer_pending_blocks(), 0u);
}

// --- Failures ---------------------------------------------------------------------------

TEST_F(Transfer, FilesThatCannotBeOpenedGiveOneOperatorTextAndOneError) {
    struct Case {
        const char* method;
        const char* name;
        const char* text;
    };
    const Case cases[] = {
        {"PUT_FILE", "missing", "arktran: could not open %s for input"},
        {"PUT_SLICE", "missing", "arktran: could not open %s for input"},
        {"PUT_TEXT", "missing", "arktran: cannot open '%s'"},
        {"GET_FILE", "no/such/dir", "arktran: cannot create '%s'"},
        {"GET_SLICE", "no/such/dir", "arktran: cannot create '%s'"},
        {"GET_TEXT", "no/such/dir", "arktran: cannot create '%s'"},
        {"GET_APPEND", "no/such/dir", "arktran: cannot write '%s'"},
        {"PUT_FILE", ".", "arktran: could not read from %s"},  // a directory
    };
    sock_t near, far;
    ASSERT_NO_FATAL_FAILURE(make_pair(&near, &far));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method);
        console_lines.clear();
        std::string name = path(c.name);
        file_request(c.method, near, name);
        Reply r = next_reply();
        EXPECT_EQ(r.name, "TRAN_ERROR");
        std::string expected = std::strcmp(c.name, ".") == 0 ? std::strerror(EISDIR) : std::strerror(ENOENT);
        EXPECT_EQ(r.text(), expected);
        for (int i = 0; i < 5; ++i) kernel_step();  // the operator prints
        char text[512];
        std::snprintf(text, sizeof text, c.text, name.c_str());
        EXPECT_TRUE(console_has(text)) << text;
        EXPECT_TRUE(console_has(expected));
        EXPECT_EQ(transfer_active_threads(), 0);
        EXPECT_TRUE(nothing_waiting(far));
    }
}

TEST_F(Transfer, ShortMemoryEndsATextTransferWithAnError) {
    // Each allocation after the request fails in turn, on a fresh kernel each time: the
    // text buffer's failure has its own operator text and an error reply, and every run
    // gives its memory back.
    bool text_buffer_failed = false;
    bool completed = false;
    for (uint32_t n = 0; n < 80 && !completed; ++n) {
        SCOPED_TRACE(n);
        if (n > 0) start_kernel();
        console_lines.clear();
        write_file(path("short.txt"), "line\n");
        sock_t near, far;
        ASSERT_NO_FATAL_FAILURE(make_pair(&near, &far));
        Reader reader(far, 6);
        file_request("PUT_TEXT", near, path("short.txt"));
        heap_fail_once(n);
        bool answered = step_for_replies(1, 100);
        heap_fail_clear();
        if (answered) {
            Reply r = next_reply();
            for (int i = 0; i < 5; ++i) kernel_step();  // the operator prints
            if (r.name == "TRAN_ERROR" && console_has("arktran: could not allocate text buffer (10 bytes)")) {
                text_buffer_failed = true;
                EXPECT_EQ(r.text(), std::strerror(ENOMEM));
            }
            completed = text_buffer_failed && r.name == "TRAN_PUT_OK";
        }
        stop_kernel();
        ::shutdown(far, SHUT_RDWR);
        (void)reader.bytes();
        for (sock_t s : opened) close_socket(s);
        opened.clear();
        EXPECT_EQ(heap_bytes_in_use(), before);
    }
    start_kernel();
    EXPECT_TRUE(text_buffer_failed);
    EXPECT_TRUE(completed);
}

TEST_F(Transfer, ShortMemoryDuringAFileSendGivesOneReplyAndLeavesNothing) {
    // Each allocation after the request fails in turn, on a fresh kernel each time, until
    // the sends go through again: a run that is answered is answered once, with the whole
    // file or with an error, and every run gives its memory back.
    const std::string content = pattern(3 * 1024 * 1024 + 1, 12);
    write_file(path("big.bin"), content);
    bool failed = false;
    int whole_in_a_row = 0;
    for (uint32_t n = 0; n < 300 && !(failed && whole_in_a_row >= 3); ++n) {
        SCOPED_TRACE(n);
        if (n > 0) start_kernel();
        sock_t near, far;
        ASSERT_NO_FATAL_FAILURE(make_pair(&near, &far));
        Reader reader(far, content.size());
        file_request("PUT_FILE", near, path("big.bin"));
        heap_fail_once(n);
        // A reply the socket agent could not post is lost: the kernel then goes idle.
        int idle = 0;
        for (int i = 0; i < 5000 && idle < 5 && transfer_replies() == 0; ++i) idle = kernel_step() ? 0 : idle + 1;
        bool answered = transfer_replies() > 0;
        heap_fail_clear();
        bool whole = false;
        if (answered) {
            Reply r = next_reply();
            for (int i = 0; i < 10; ++i) kernel_step();
            EXPECT_EQ(transfer_replies(), 0u) << "one reply only";
            if (r.name == "TRAN_PUT_OK") {
                EXPECT_EQ(r.number(), 1u);
                EXPECT_TRUE(reader.bytes() == content);
                whole = true;
            } else {
                EXPECT_EQ(r.name, "TRAN_ERROR");
                failed = true;
            }
        }
        whole_in_a_row = whole ? whole_in_a_row + 1 : 0;
        stop_kernel();
        ::shutdown(far, SHUT_RDWR);
        (void)reader.bytes();
        for (sock_t s : opened) close_socket(s);
        opened.clear();
        EXPECT_EQ(heap_bytes_in_use(), before);
    }
    start_kernel();
    EXPECT_TRUE(failed);
    EXPECT_GE(whole_in_a_row, 3);
}

// --- COMMIT and SHUTDOWN ------------------------------------------------------------------

TEST_F(Transfer, CommitIsAnsweredOnceNothingIsInFlight) {
    request("COMMIT", "");
    Reply at_once = next_reply();
    EXPECT_EQ(at_once.name, "TRAN_CLOSED");

    // Two files still being received: the answer waits for both of their replies and then
    // for the next one-second check, which comes when the (fake) clock has moved on.
    const int64_t start = 5000000;
    kernel_set_clock(start);
    sock_t near1, far1, near2, far2;
    ASSERT_NO_FATAL_FAILURE(make_pair(&near1, &far1));
    ASSERT_NO_FATAL_FAILURE(make_pair(&near2, &far2));
    file_request("GET_FILE", near1, path("one"));
    file_request("GET_FILE", near2, path("two"));
    for (int i = 0; i < 10; ++i) kernel_step();
    EXPECT_EQ(transfer_active_threads(), 2);
    request("COMMIT", "");
    end_peer(far1);
    end_peer(far2);
    ASSERT_TRUE(step_for_replies(2, 1000));
    for (int i = 0; i < 10; ++i) kernel_step();
    EXPECT_EQ(transfer_replies(), 2u) << "no answer before the check";
    kernel_set_clock(start + 1000);
    Thread* timer = thread_find("arktime", "");
    ASSERT_NE(timer, nullptr);
    const char empty = 0;  // as the kernel posts when the wake timer fires
    ASSERT_EQ(event_post(timer->queue->id, NULL_QUEUE_ID, "TIMER", &empty, 1, nullptr, nullptr, nullptr, 0), 0);
    ASSERT_TRUE(step_for_replies(3, 100));
    std::vector<std::string> names;
    for (int i = 0; i < 3; ++i) names.push_back(next_reply().name);
    EXPECT_EQ(names, (std::vector<std::string>{"TRAN_GET_OK", "TRAN_GET_OK", "TRAN_CLOSED"}));
}

// A restart cancels the connection threads: each flushes its own socket requests and
// closes its socket while a file thread still sends on it. The file thread hears
// SOCK_CLOSED, answers and ends with its file closed, and COMMIT is answered.
TEST_F(Transfer, ASocketFlushedAndClosedUnderASendEndsTheThread) {
    write_file(path("big.bin"), pattern(4 * 1024 * 1024, 6));
    const std::size_t files_before = open_files();
    sock_t near, far;
    ASSERT_NO_FATAL_FAILURE(make_pair(&near, &far));
    file_request("PUT_FILE", near, path("big.bin"));  // the peer never reads
    step_until_stuck(near, far);
    EXPECT_EQ(transfer_active_threads(), 1);
    Thread* socket_agent = thread_find("arksock", "");
    ASSERT_NE(socket_agent, nullptr);
    uint8_t body[4];
    uint16_t size = message_put(body, "q", near);
    ASSERT_EQ(event_post(socket_agent->queue->id, me, "FLUSH", body, size, nullptr, nullptr, nullptr, 0), 0);
    close_socket(near);
    opened.erase(std::find(opened.begin(), opened.end(), near));
    Reply r = next_reply();
    EXPECT_EQ(r.name, "TRAN_CLOSED");
    EXPECT_EQ(transfer_active_threads(), 0);
    EXPECT_EQ(open_files(), files_before) << "the file is closed";
    request("COMMIT", "");
    EXPECT_EQ(next_reply().name, "TRAN_CLOSED");
}

// The owner closes its socket while the file thread waits for its next turn (its
// SOCK_OUTPUT_OK already queued), and the number is at once another socket's: the thread
// sends nothing there, answers closed and ends with its file closed.
TEST_F(Transfer, ASocketClosedBetweenTurnsIsNotWrittenUnderItsReusedNumber) {
    write_file(path("big.bin"), pattern(4 * 1024 * 1024, 7));
    const std::size_t files_before = open_files();
    sock_t near, far;
    ASSERT_NO_FATAL_FAILURE(make_pair(&near, &far));
    file_request("PUT_FILE", near, path("big.bin"));
    step_until_stuck(near, far);
    char sink[65536];
    while (recv(far, sink, sizeof sink, MSG_DONTWAIT) > 0) {
    }
    for (int i = 0; i < 1000 && sock_pending_requests() > 0; ++i) kernel_step();
    ASSERT_EQ(sock_pending_requests(), 0u) << "the OUTPUT was answered, the turn not yet taken";
    int reused[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, reused), 0);
    close_socket(near);
    opened.erase(std::find(opened.begin(), opened.end(), near));
    ASSERT_EQ(dup2(reused[0], near), near);  // a new socket under the closed one's number
    ::close(reused[0]);
    reused[0] = near;
    keep(reused[0]);
    keep(reused[1]);
    Reply r = next_reply();
    EXPECT_EQ(r.name, "TRAN_CLOSED");
    EXPECT_TRUE(nothing_waiting(reused[1])) << "bytes went to the socket now under that number";
    EXPECT_EQ(transfer_active_threads(), 0);
    EXPECT_EQ(open_files(), files_before);
}

TEST_F(Transfer, ShutdownEndsEveryThreadWithoutReplies) {
    sock_t near1, far1, near2, far2;
    ASSERT_NO_FATAL_FAILURE(make_pair(&near1, &far1));
    ASSERT_NO_FATAL_FAILURE(make_pair(&near2, &far2));
    write_file(path("big.bin"), pattern(4 * 1024 * 1024, 5));
    const std::size_t files_before = open_files();
    file_request("GET_FILE", near1, path("in"));
    file_request("PUT_FILE", near2, path("big.bin"));  // the peer never reads
    request("GET_BLOCK", "q", near1);
    step_until_stuck(near2, far2);
    EXPECT_EQ(transfer_active_threads(), 2);
    EXPECT_EQ(transfer_pending_blocks(), 1u);
    request_shutdown();
    int steps = 0;
    while (kernel_step() != 0 && ++steps < 1000) {
    }
    EXPECT_LT(steps, 1000) << "every thread ends";
    EXPECT_EQ(transfer_replies(), 0u);
    EXPECT_EQ(transfer_pending_blocks(), 0u);
    EXPECT_EQ(thread_find(TRANSFER_AGENT, ""), nullptr);
    EXPECT_EQ(open_files(), files_before) << "both files are closed";
}

}  // namespace
