// Host names for ovxlog's client addresses, looked up on a worker thread.
#include "ext/xlognames.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>

namespace {

using clock_type = std::chrono::steady_clock;
constexpr auto NAME_KEPT = std::chrono::hours(1);
constexpr auto NO_NAME_KEPT = std::chrono::minutes(5);
constexpr std::size_t TABLE_MAX = 1024;
constexpr std::size_t WAITING_MAX = 256;
constexpr std::size_t NAME_SIZE = 256;

bool system_lookup(const char* address, char* name, std::size_t size) {
    sockaddr_storage storage{};
    socklen_t length = 0;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
    if (inet_pton(AF_INET, address, &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        length = sizeof *v4;
    } else if (inet_pton(AF_INET6, address, &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        length = sizeof *v6;
    } else {
        return false;
    }
    return getnameinfo(reinterpret_cast<sockaddr*>(&storage), length, name, static_cast<socklen_t>(size), nullptr, 0,
                       NI_NAMEREQD) == 0;
}

struct answer {
    std::string name;  // empty: no name known, the address is written
    clock_type::time_point expires;
    bool waiting = false;  // a lookup is queued or running
};

struct names_state {
    std::mutex lock;
    std::condition_variable wake;
    std::unordered_map<std::string, answer> table;
    std::deque<std::string> waiting;
    xlog_resolver resolver = system_lookup;
    bool running = false;  // the worker is in a lookup
    bool started = false;
};

// Lives as long as the process: the worker may still be in a lookup when the program ends.
names_state& state() {
    static names_state* s = new names_state;
    return *s;
}

void* work(void*) {
    names_state& s = state();
    std::unique_lock<std::mutex> hold(s.lock);
    for (;;) {
        s.wake.wait(hold, [&] { return !s.waiting.empty(); });
        std::string address = std::move(s.waiting.front());
        s.waiting.pop_front();
        xlog_resolver resolver = s.resolver;
        s.running = true;
        hold.unlock();
        char name[NAME_SIZE] = "";
        bool found = resolver(address.c_str(), name, sizeof name) && name[0];
        hold.lock();
        s.running = false;
        answer& a = s.table[address];
        a.name = found ? name : "";
        a.expires = clock_type::now() + (found ? clock_type::duration(NAME_KEPT) : clock_type::duration(NO_NAME_KEPT));
        a.waiting = false;
    }
}

// One detached worker; false when the system will not give a thread (the lookups wait,
// and the next one tries again). It blocks every signal, so that the server's signals
// (reload, reopen, stop, its timers) always reach the kernel's thread.
bool start_worker() {
    sigset_t all, before;
    sigfillset(&all);
    (void)pthread_sigmask(SIG_SETMASK, &all, &before);
    pthread_t worker;
    bool started = pthread_create(&worker, nullptr, work, nullptr) == 0;
    (void)pthread_sigmask(SIG_SETMASK, &before, nullptr);
    if (started) (void)pthread_detach(worker);
    return started;
}

// Makes room for one more address: answers out of date go first. False when the table is full.
bool room_for_one(names_state& s, clock_type::time_point now) {
    if (s.table.size() < TABLE_MAX) return true;
    for (auto it = s.table.begin(); it != s.table.end();) {
        it = !it->second.waiting && now >= it->second.expires ? s.table.erase(it) : std::next(it);
    }
    return s.table.size() < TABLE_MAX;
}

}  // namespace

const char* xlog_host_name(const char* address, char* out, std::size_t size) {
    if (!out || size == 0) return out;
    const char* text = address ? address : "";
    std::snprintf(out, size, "%s", text);
    if (!*text) return out;
    names_state& s = state();
    std::lock_guard<std::mutex> hold(s.lock);
    auto now = clock_type::now();
    auto it = s.table.find(text);
    if (it == s.table.end()) {
        if (!room_for_one(s, now) || s.waiting.size() >= WAITING_MAX) return out;
        it = s.table.emplace(text, answer{}).first;
    } else if (!it->second.name.empty()) {
        // A name out of date is still written while its new answer is awaited.
        std::snprintf(out, size, "%s", it->second.name.c_str());
    }
    answer& a = it->second;
    bool asked = a.waiting || (a.expires != clock_type::time_point{} && now < a.expires);
    if (!asked && s.waiting.size() < WAITING_MAX) {
        a.waiting = true;
        s.waiting.emplace_back(text);
        if (!s.started) s.started = start_worker();
        s.wake.notify_one();
    }
    return out;
}

void xlog_names_use(xlog_resolver resolver) {
    names_state& s = state();
    std::lock_guard<std::mutex> hold(s.lock);
    s.resolver = resolver ? resolver : system_lookup;
    s.waiting.clear();
    s.table.clear();
}

bool xlog_names_idle() {
    names_state& s = state();
    std::lock_guard<std::mutex> hold(s.lock);
    return s.waiting.empty() && !s.running;
}
