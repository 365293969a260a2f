// A 100 MB file sent over one loopback connection: by the transfer agent's PUT_SLICE
// (sendfile turns of TRANSFER_TURN bytes cut to whole segments, each after an OUTPUTN or, when the
// socket was full, an OUTPUT answer of the socket agent) against a plain sendfile(2) loop on the same
// connection, and for reference a bare read(2)/send(2) loop that copies the data twice. A thread on the far end reads
// everything; an iteration ends when the last byte has arrived there. Run by hand:
//   make bench && build-bench/bench/transfer_bench
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "kernel/console.h"
#include "kernel/kernel.h"
#include "kernel/message.h"
#include "net/socklayer.h"
#include "transfer/transfer.h"

namespace {

// Sends one file over a single loopback connection in three ways and measures each until the last
// byte is read at the far end. The first benchmark to run calls start, which creates the file, the
// kernel, the socket pair and the reader thread in the global setup; later ones reuse them. Each
// pass sets a target of FILE_SIZE bytes beyond the shared received counter, sends, and waits for
// the reader thread to reach it. main calls finish once all benchmarks are done.
constexpr std::size_t FILE_SIZE = 100u * 1024 * 1024;

struct Setup {
    std::string file;
    sock_t near = INVALID_SOCKET;  // the server's end, non-blocking
    sock_t far = INVALID_SOCKET;
    QueueId agent{}, me{};
    EventQueue* replies = nullptr;
    // Grows for the whole run and is never set back, so targets are always relative to its current
    // value. The reader thread adds to it while the benchmark thread polls it.
    std::atomic<uint64_t> received{0};
    std::atomic<bool> stop{false};
    std::thread reader;
    // Stays false when start fails part way, so later benchmarks are skipped too instead of
    // repeating the set-up.
    bool ready = false;
};
Setup* setup = nullptr;

bool make_file(const std::string& name) {
    std::FILE* out = std::fopen(name.c_str(), "wb");
    if (!out) return false;
    std::vector<char> block(1 << 20);
    unsigned seed = 7;
    // Keeps the low byte of a generator whose unsigned arithmetic may wrap. From seed 7 the first
    // two bytes are 52 and 93, and every run writes the same content.
    for (char& c : block) c = static_cast<char>(seed = seed * 1103515245 + 12345);
    // Writes whole blocks only: 104857600 / 1048576 gives exactly 100. A FILE_SIZE that is no
    // multiple of the block would make the file longer than the benchmarks expect.
    for (std::size_t done = 0; done < FILE_SIZE; done += block.size()) std::fwrite(block.data(), 1, block.size(), out);
    // fclose writes out what is still buffered, so its result also covers a late write error.
    return std::fclose(out) == 0;
}

bool make_pair(sock_t* near, sock_t* far) {
    int raw = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof a;
    // The port is still 0 here, so the system picks a free one; getsockname reads it back for
    // passive_tcp, which takes the port as text.
    if (bind(raw, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
    getsockname(raw, reinterpret_cast<sockaddr*>(&a), &size);
    ::close(raw);
    std::string port = std::to_string(ntohs(a.sin_port));
    sock_t listener = passive_tcp(port.c_str(), 5);
    if (listener == INVALID_SOCKET) return false;
    *far = connect_socket("127.0.0.1", port.c_str(), "tcp", nullptr, 1);
    // Waits up to 5 seconds for the connection to arrive at the listener before accepting it.
    pollfd p{listener, POLLIN, 0};
    if (*far == INVALID_SOCKET || poll(&p, 1, 5000) != 1) return false;
    *near = accept_socket(listener);
    close_socket(listener);
    return *near != INVALID_SOCKET;
}

bool start() {
    if (setup) return setup->ready;
    setup = new Setup;
    console_echo = 0;
    setup->file = "/tmp/orvane-transfer-bench.bin";
    if (!make_file(setup->file)) return false;
    if (kernel_init() != 0 || transfer_init() != 0) return false;
    Thread* master = thread_find(TRANSFER_AGENT, "");
    Agent* probe = agent_new("benchprobe");
    if (!master || !probe) return false;
    setup->agent = master->queue->id;
    setup->replies = queue_new(probe, 0);
    setup->me = setup->replies->id;
    for (int i = 0; i < 10; ++i) kernel_step();
    if (!make_pair(&setup->near, &setup->far)) return false;
    // The far end drains everything into a buffer it reuses.
    int far = setup->far;
    int flags = fcntl(far, F_GETFL);
    // recv must block here: on a non-blocking socket an empty moment would return -1 and end the
    // reader loop for good.
    fcntl(far, F_SETFL, flags & ~O_NONBLOCK);
    setup->reader = std::thread([far] {
        std::vector<char> chunk(1 << 20);
        while (!setup->stop) {
            ssize_t n = recv(far, chunk.data(), chunk.size(), 0);
            if (n <= 0) break;
            setup->received += static_cast<uint64_t>(n);
        }
    });
    setup->ready = true;
    return true;
}

// Does not step the kernel, so BM_PutSlice may call it only once the agent has reported the slice
// as sent.
void wait_received(uint64_t target) {
    while (setup->received.load() < target) std::this_thread::yield();
}

void BM_PutSlice(benchmark::State& state) {
    if (!start()) {
        state.SkipWithError("setup failed");
        return;
    }
    uint8_t body[512];
    uint16_t size = message_put(body, "qsqq", setup->near, setup->file.c_str(), 0, 0);
    for (auto _ : state) {
        // Taken before the request is posted; bytes that arrived earlier would otherwise raise the
        // target beyond what will come. After one full pass the counter is 104857600 and the next
        // target 209715200.
        uint64_t target = setup->received.load() + FILE_SIZE;
        event_post(setup->agent, setup->me, "PUT_SLICE", body, size, nullptr, nullptr, nullptr, 0);
        // The kernel runs on this thread, so the loop has to drive it: replies are drained first,
        // and one step is made only when the queue is empty. The name is compared before the event
        // is freed.
        for (;;) {
            Event* reply = event_next(setup->replies, nullptr);
            if (reply && std::strcmp(reply->name, "TRAN_PUT_OK") == 0) {
                event_free(event_take(setup->replies, reply));
                break;
            }
            if (reply) {
                event_free(event_take(setup->replies, reply));
                continue;
            }
            kernel_step();
        }
        wait_received(target);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * FILE_SIZE));
}

void BM_Sendfile(benchmark::State& state) {
    if (!start()) {
        state.SkipWithError("setup failed");
        return;
    }
    int file = ::open(setup->file.c_str(), O_RDONLY);
    for (auto _ : state) {
        uint64_t target = setup->received.load() + FILE_SIZE;
        // sendfile advances this offset itself and leaves the descriptor's own position alone, so
        // starting again from 0 needs no lseek.
        off_t offset = 0;
        while (static_cast<std::size_t>(offset) < FILE_SIZE) {
            ssize_t n = sendfile(setup->near, file, &offset, FILE_SIZE - static_cast<std::size_t>(offset));
            // The sending end is non-blocking, so a full socket buffer shows up as EAGAIN. The
            // poll waits until there is room, or 200 ms at most, and the same remainder is tried
            // again.
            if (n < 0 && errno == EAGAIN) {
                pollfd p{setup->near, POLLOUT, 0};
                poll(&p, 1, 200);
                continue;
            }
            if (n <= 0) {
                state.SkipWithError("sendfile failed");
                break;
            }
        }
        wait_received(target);
    }
    ::close(file);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * FILE_SIZE));
}

// Reference: the same file through a plain read(2) and send(2) loop in chunks of
// state.range(0) bytes, the copies PUT_SLICE makes without the agents around them.
void BM_ReadSend(benchmark::State& state) {
    if (!start()) {
        state.SkipWithError("setup failed");
        return;
    }
    auto chunk = static_cast<std::size_t>(state.range(0));
    std::vector<char> buffer(chunk);
    int file = ::open(setup->file.c_str(), O_RDONLY);
    for (auto _ : state) {
        uint64_t target = setup->received.load() + FILE_SIZE;
        // read moves the descriptor's position, which the previous pass left at the end of the
        // file.
        lseek(file, 0, SEEK_SET);
        for (;;) {
            ssize_t got = ::read(file, buffer.data(), chunk);
            if (got <= 0) break;
            // send may accept only part of a chunk. If 40000 of 65536 bytes go out, the next call
            // starts at byte 40000 with 25536 left.
            for (ssize_t done = 0; done < got;) {
                ssize_t n = ::send(setup->near, buffer.data() + done, static_cast<std::size_t>(got - done), MSG_NOSIGNAL);
                if (n < 0 && errno == EAGAIN) {
                    pollfd p{setup->near, POLLOUT, 0};
                    poll(&p, 1, 200);
                    continue;
                }
                if (n <= 0) break;
                done += n;
            }
        }
        wait_received(target);
    }
    ::close(file);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * FILE_SIZE));
}

// Wall-clock time is used because much of the work and waiting falls outside this thread's CPU
// time, such as the reader's share.
BENCHMARK(BM_PutSlice)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_Sendfile)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
// The two chunk sizes need 6400 and 1600 full reads for each pass over the file.
BENCHMARK(BM_ReadSend)->Arg(16384)->Arg(65536)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

// Ends the kernel, the far end's reader and the file.
void finish() {
    if (!setup) return;
    kernel_term();
    setup->stop = true;
    // Wakes a reader blocked in recv, which would not notice the stop flag by itself. The join
    // must come before the sockets are closed and setup is deleted, since the thread uses both.
    if (setup->far != INVALID_SOCKET) ::shutdown(setup->far, SHUT_RDWR);
    if (setup->reader.joinable()) setup->reader.join();
    ::close(setup->near);
    ::close(setup->far);
    ::unlink(setup->file.c_str());
    delete setup;
    setup = nullptr;
}

}  // namespace

// Written out instead of BENCHMARK_MAIN so that finish runs after the last benchmark. The early
// return for unknown arguments comes before any set-up, so it leaves nothing to clean up.
int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    finish();
    return 0;
}
