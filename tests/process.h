/* tests/process.h - the end-to-end tests' runner of the real orvane binary (ORVANE_BINARY,
 * set by the build for those tests): started as a child with its standard output and
 * error in files, waited for until its ports answer, ended by a signal or run to its end;
 * a loopback connection with time-outs, and one GET over it. A started program still
 * running when the runner goes is killed. */
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/waiting.h"

// What a shell command writes on its standard output (popen); "" when it cannot start.
inline std::string command_output(const std::string& command) {
    std::string out;
    std::FILE* p = ::popen(command.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
    return out;
}

// A TCP connection to the loopback port with 5-second send and receive time-outs; -1 when
// nothing listens there.
inline int connect_to(uint16_t port) {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{5, 0};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(s);
        return -1;
    }
    return s;
}

// The whole reply to "GET path HTTP/1.0" on a connection of its own (the server closes it
// after answering); "" when nothing listens on the port.
inline std::string http_get(uint16_t port, const std::string& path) {
    int s = connect_to(port);
    if (s < 0) return "";
    std::string request = "GET " + path + " HTTP/1.0\r\n\r\n";
    (void)!::send(s, request.data(), request.size(), MSG_NOSIGNAL);
    std::string reply;
    char buffer[4096];
    for (ssize_t n; (n = ::recv(s, buffer, sizeof buffer, 0)) > 0;) reply.append(buffer, static_cast<std::size_t>(n));
    ::close(s);
    return reply;
}

class ServerProcess {
public:
    ServerProcess() = default;
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;
    ~ServerProcess() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }

    // Starts the binary with the arguments; its output goes to `out_file` and `err_file`,
    // `environment` ("NAME=value") is added to its own, and `in_child` (when given) runs in
    // the child just before the binary does (limits, signal dispositions).
    void launch(const std::vector<std::string>& arguments, const std::string& out_file,
                const std::string& err_file, const std::vector<std::string>& environment = {},
                void (*in_child)() = nullptr) {
        pid_ = fork();
        if (pid_ != 0) return;
        (void)!freopen(out_file.c_str(), "w", stdout);
        (void)!freopen(err_file.c_str(), "w", stderr);
        for (const std::string& e : environment) putenv(const_cast<char*>(e.c_str()));
        if (in_child) in_child();
        std::vector<char*> argv{const_cast<char*>(ORVANE_BINARY)};
        for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(ORVANE_BINARY, argv.data());
        _exit(127);
    }
    // The server of a home: "-C home --headless", output to home/stdout.txt and stderr.txt.
    void launch_headless(const std::string& home, const std::vector<std::string>& environment = {},
                         void (*in_child)() = nullptr) {
        launch({"-C", home, "--headless"}, home + "/stdout.txt", home + "/stderr.txt", environment, in_child);
    }
    // True once every port answers a connection; false when the program ends first or
    // WAIT_SECONDS pass.
    bool wait_listening(std::initializer_list<uint16_t> ports) {
        bool up = false;
        wait_until([&] {
            up = true;
            for (uint16_t p : ports) {
                int s = connect_to(p);
                if (s < 0)
                    up = false;
                else
                    ::close(s);
            }
            return up || !running();
        });
        return up;
    }
    // Whether the program still runs (once it has ended, its status is kept).
    bool running() {
        if (pid_ <= 0) return false;
        if (waitpid(pid_, &status_, WNOHANG) != pid_) return true;
        pid_ = -1;
        return false;
    }
    // Sends the signal (none for 0) and returns the exit status once the program has ended:
    // -1 when it did not end normally, or was still running after WAIT_SECONDS (then it is
    // killed).
    int stop(int signal_number = SIGTERM) {
        if (pid_ > 0 && signal_number) kill(pid_, signal_number);
        return wait_exit();
    }
    int wait_exit() {
        wait_until([&] { return !running(); });
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
            return -1;
        }
        return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
    }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    int status_ = 0;
};

// What a run of the binary to its end left: exit status (-1 when it did not exit), output.
struct RunOutcome {
    int status = -1;
    std::string out;
    std::string err;
};
inline RunOutcome run_to_end(const std::vector<std::string>& arguments, const std::string& scratch) {
    auto slurp = [](const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    };
    RunOutcome o;
    std::string out_file = scratch + "/run-out.txt", err_file = scratch + "/run-err.txt";
    ServerProcess process;
    process.launch(arguments, out_file, err_file);
    o.status = process.stop(0);
    o.out = slurp(out_file);
    o.err = slurp(err_file);
    return o;
}
