// The socket agent's readiness set: registrations, the wait and the trim after a scan.
//
// The set is level-triggered. A socket's readable registration stays from one input-side
// request to the next (a keep-alive connection or a listening socket under INPUT after
// INPUT costs no registration calls); it is dropped only when the set reports data that
// no request was there to take, so that an unclaimed socket cannot keep the wait from
// sleeping. A writable registration goes as soon as nobody waits for it.
#include "net/sockset.h"

#include <cerrno>

namespace sockagent {

namespace {

// Brings the set's registrations up to date for the sockets on the sync list.
void sync_registrations() {
    while (!list_empty(&state.sync)) {
        sock_watch* w = watch_of_sync(state.sync.next);
        list_unlink(&w->sync);
        uint32_t want = wanted(w);
        if (w->in_set && (want & ~w->registered)) {
            uint32_t mask = want | w->registered;
            if (set_change(w, mask) == 0) {
                w->registered = mask;
            } else {
                w->in_set = 0;  // it left the set behind our back: add it again
                w->registered = 0;
            }
        }
        if (!w->in_set && want) {
            if (set_add(w, want) == 0) {
                w->in_set = 1;
                w->registered = want;
            } else {
                watch_orphan(w);  // not a socket we can wait on: answered as closed
            }
        }
    }
}

}  // namespace

int set_add(sock_watch* w, uint32_t events) {
    ++state.calls.registrations;
    return sock_waitset_add(&state.set, w->socket, events, w);
}
int set_change(sock_watch* w, uint32_t events) {
    ++state.calls.registrations;
    return sock_waitset_change(&state.set, w->socket, events, w);
}
void set_remove(sock_watch* w) {
    ++state.calls.registrations;
    sock_waitset_remove(&state.set, w->socket);
    w->in_set = 0;
    w->registered = 0;
}

void sync_link(sock_watch* w) {
    if (!linked(&w->sync)) list_append(&state.sync, &w->sync);
}

uint32_t wanted(const sock_watch* w) {
    uint32_t want = 0;
    if (w->reader && w->reader->waiting) want |= SOCK_READABLE;
    sock_request* head = head_writer(w);
    if (head && head->waiting) want |= SOCK_WRITABLE;
    return want;
}

int set_wait(int milliseconds) {
    sync_registrations();
    state.served = 0;
    ++state.calls.waits;
    sock_ready ready[READY_BATCH];
    int count = sock_waitset_wait(&state.set, ready, READY_BATCH, milliseconds);
    if (count < 0) {
        if (errno != EINTR && errno != EBADF) return -1;
        count = 0;
    }
    for (int i = 0; i < count; ++i) {
        auto* w = static_cast<sock_watch*>(ready[i].data);
        uint32_t events = ready[i].events;
        if (events & SOCK_BROKEN) events |= SOCK_READABLE | SOCK_WRITABLE;
        if (events & SOCK_READABLE) w->may_read = 1;
        w->reported = events;
        ready_link(w, events & (SOCK_READABLE | SOCK_WRITABLE));
    }
    return 0;
}

// Leaves a served record and trims its registration: a readable direction stays
// registered until the set reports data that no request was there to take (the next
// READ of a keep-alive connection, the next INPUT of a listening socket then need no
// call), a writable one goes as soon as nobody waits for it (an idle socket is always
// writable); a socket with no request that the set reports unclaimed or broken leaves
// the set.
void watch_done(sock_watch* w) {
    list_unlink(w);
    w->ready = 0;
    uint32_t reported = w->reported;
    bool unclaimed = w->unclaimed;
    w->reported = 0;
    w->unclaimed = 0;
    if (w->socket < 0) {  // its socket went away during the scan
        list_node_free(w);
        return;
    }
    if (w->in_set) {
        uint32_t want = wanted(w);
        bool idle = !w->reader && list_empty(&w->writers);
        if (idle && (unclaimed || (reported & SOCK_BROKEN))) {
            set_remove(w);
        } else {
            uint32_t mask = want | (unclaimed ? 0 : (w->registered & SOCK_READABLE));
            if (mask != w->registered && set_change(w, mask) == 0) w->registered = mask;
        }
    }
}

}  // namespace sockagent
