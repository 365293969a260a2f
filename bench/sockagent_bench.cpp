// One busy echo pair served through the socket agent beside a crowd of idle connections,
// each with a READ pending that never completes. The echo round trip with 10 000 idle
// connections must stay within 3x of the same with 10: a cycle of the socket agent may
// cost what is ready, not what is pending.
//
// The kernel runs on a thread of its own (it is the only one that touches the kernel);
// the benchmark's thread is the echo client and uses plain blocking socket calls. The
// client ends of the idle connections are held by a child process, so that both sides
// fit in the descriptor limit.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "kernel/catalogue.h"
#include "kernel/dialog.h"
#include "kernel/kernel.h"
#include "kernel/message.h"
#include "net/sockagent.h"
#include "net/socklayer.h"

namespace {

// The echo thread: READ, then WRITE back what came, then READ again.
namespace echo_dialog {
enum class S : int16_t { echoing, defaults, count };
enum class E : int16_t { start, read_ok, write_ok, ended, shutdown, count };
sock_t echo_socket = INVALID_SOCKET;
QueueId sock_queue{};
uint8_t message[0x10000];

void send_read(Thread* thread) {
    uint16_t size = message_put(message, "dqddq", 0, echo_socket, 4096, 1, 0);
    (void)event_post(sock_queue, thread->queue->id, "READ", message, size, nullptr, nullptr, nullptr, 0);
}
void send_write(Thread* thread) {
    const Event* e = thread->current_event;
    uint16_t got = static_cast<uint16_t>((e->body[6] << 8) | e->body[7]);
    uint16_t size = message_put(message, "dqmMq", 0, echo_socket, got, e->body + 8, 0);
    (void)event_post(sock_queue, thread->queue->id, "WRITE", message, size, nullptr, nullptr, nullptr, 0);
}
void end_echo(Thread*) { next_event = EVENT_TERMINATE; }
void start_echo(Thread*) { next_event = static_cast<int16_t>(E::start); }

#define ECHO_MODULES(X) X(send_read) X(send_write) X(end_echo)
enum class M : int16_t { ECHO_MODULES(DIALOG_MODULE_ENUM) count };
constexpr dialog_row<S, E, M> rows[] = {
    {S::echoing, E::start, STAY, {M::send_read}},
    {S::echoing, E::read_ok, STAY, {M::send_write}},
    {S::echoing, E::write_ok, STAY, {M::send_read}},
    {S::defaults, E::ended, STAY, {M::end_echo}},
    {S::defaults, E::shutdown, STAY, {M::end_echo}},
};
constexpr auto tables = dialog_build<S::count, E::count, M::count>(rows, S::defaults);
constexpr Module modules[] = {ECHO_MODULES(DIALOG_MODULE_FUNCTION)};
}  // namespace echo_dialog

bool declare_echo() {
    using namespace echo_dialog;
    Agent* agent = agent_new("arkecho");
    if (!agent) return false;
    agent->initialiser = start_echo;
    agent->max_threads = 1;
    dialog_install(agent, tables, modules);
    const struct {
        const char* name;
        E event;
    } methods[] = {{"SOCK_READ_OK", E::read_ok},  {"SOCK_WRITE_OK", E::write_ok}, {"SOCK_CLOSED", E::ended},
                   {"SOCK_ERROR", E::ended},      {"SOCK_TIMEOUT", E::ended},    {"SHUTDOWN", E::shutdown}};
    for (const auto& m : methods)
        if (!method_new(agent, m.name, static_cast<int16_t>(m.event), 0)) return false;
    return thread_new("arkecho", "") != nullptr;
}

int listen_port(sock_t listener) {
    sockaddr_in a{};
    socklen_t size = sizeof a;
    getsockname(listener, reinterpret_cast<sockaddr*>(&a), &size);
    return ntohs(a.sin_port);
}

sock_t open_listener(int backlog) {
    for (int port = 20000 + (getpid() % 20000); port < 65000; port += 7) {
        sock_t s = passive_tcp(std::to_string(port).c_str(), static_cast<int16_t>(backlog));
        if (s != INVALID_SOCKET) return s;
    }
    return INVALID_SOCKET;
}

// The idle crowd: `count` accepted sockets whose client ends live in a child process.
struct crowd {
    pid_t child = -1;
    int hold = -1;  // the child exits when this pipe end closes
    std::vector<sock_t> servers;
};

bool gather_crowd(crowd& c, sock_t listener, int count) {
    int port = listen_port(listener);
    int pipe_ends[2];
    if (pipe(pipe_ends) != 0) return false;
    c.child = fork();
    if (c.child == 0) {
        ::close(pipe_ends[1]);
        std::vector<int> clients;
        for (int i = 0; i < count; ++i) {
            int s = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in a{};
            make_address(&a, 0x7F000001, static_cast<uint16_t>(port));
            if (s < 0 || ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) _exit(1);
            clients.push_back(s);
        }
        char byte;
        while (read(pipe_ends[0], &byte, 1) > 0) {
        }
        _exit(0);
    }
    ::close(pipe_ends[0]);
    c.hold = pipe_ends[1];
    while (static_cast<int>(c.servers.size()) < count) {
        pollfd p{listener, POLLIN, 0};
        if (poll(&p, 1, 10000) != 1) return false;
        sock_t s;
        while ((s = accept_socket(listener)) != INVALID_SOCKET) c.servers.push_back(s);
    }
    return true;
}

void release_crowd(crowd& c) {
    for (sock_t s : c.servers) close_socket(s);
    if (c.hold >= 0) ::close(c.hold);
    if (c.child > 0) waitpid(c.child, nullptr, 0);
}

void BM_EchoRoundTrip(benchmark::State& state) {
    const int idle = static_cast<int>(state.range(0));
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
    if (static_cast<rlim_t>(idle) + 100 > limit.rlim_cur) {
        state.SkipWithError("descriptor limit too low");
        return;
    }
    nonblocking = 1;
    sock_t listener = open_listener(4096);
    crowd idlers;
    if (listener == INVALID_SOCKET || !gather_crowd(idlers, listener, idle)) {
        state.SkipWithError("could not open the idle connections");
        release_crowd(idlers);
        return;
    }
    sock_t client = connect_socket("127.0.0.1", std::to_string(listen_port(listener)).c_str(), "tcp", nullptr, 1);
    pollfd p{listener, POLLIN, 0};
    poll(&p, 1, 5000);
    sock_t server = accept_socket(listener);
    close_socket(listener);
    nonblocking = 0;
    set_nonblocking(client);  // the benchmark's side blocks

    std::atomic<int> phase{0};  // 1 ready, 2 stop, 3 done; -1 failed
    std::thread kernel([&] {
        if (kernel_init() != 0 || sock_init() != 0) {
            phase = -1;
            return;
        }
        echo_dialog::sock_queue = thread_find("arksock", "")->queue->id;
        echo_dialog::echo_socket = server;
        EventQueue* sink = queue_new(agent_new("arkidle"), 0);
        uint8_t body[32];
        for (sock_t s : idlers.servers) {
            uint16_t size = message_put(body, "dqddq", 0, s, 512, 1, 0);
            (void)event_post(echo_dialog::sock_queue, sink->id, "READ", body, size, nullptr, nullptr, nullptr, 0);
        }
        if (!declare_echo()) {
            phase = -1;
            return;
        }
        while (sock_pending_requests() < static_cast<uint32_t>(idle) + 1) kernel_step();
        phase = 1;
        while (phase == 1) kernel_step();
        kernel_term();
        phase = 3;
    });
    while (phase == 0) std::this_thread::yield();
    if (phase < 0) {
        state.SkipWithError("kernel set-up failed");
    } else {
        char out[64], in[64];
        for (int i = 0; i < 64; ++i) out[i] = static_cast<char>('a' + i % 26);
        for (auto _ : state) {
            if (send(client, out, sizeof out, 0) != static_cast<ssize_t>(sizeof out)) {
                state.SkipWithError("send failed");
                break;
            }
            size_t got = 0;
            while (got < sizeof in) {
                ssize_t n = recv(client, in + got, sizeof in - got, 0);
                if (n <= 0) break;
                got += static_cast<size_t>(n);
            }
            if (got != sizeof in) {
                state.SkipWithError("echo broke off");
                break;
            }
        }
        state.counters["pending"] = static_cast<double>(idle + 1);
        phase = 2;
    }
    kernel.join();
    close_socket(client);
    close_socket(server);
    release_crowd(idlers);
}
BENCHMARK(BM_EchoRoundTrip)->Arg(10)->Arg(10000)->UseRealTime()->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
