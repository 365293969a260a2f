/* net/sockwheel.h - the socket agent's time-out wheel: 512 one-second buckets of
 * requests that have a time-out, so that a cycle looks only at the requests that are
 * due. The wheel owns no entry: each `wheel_entry` sits inside its request, and the
 * caller unlinks it (list_unlink) when the request goes. Time is whatever clock the
 * caller passes in, in whole seconds. */
#pragma once
#include <cstdint>

#include "util/lists.h"

constexpr uint32_t WHEEL_SIZE = 512;

// A request's place on the wheel. `expiry` is 0 for a request without a time-out, which
// never goes on the wheel.
struct wheel_entry {
    list_node link;
    int64_t expiry;
};

struct sock_wheel {
    list_node buckets[WHEEL_SIZE];
    int64_t expired_through;  // every entry due at or before this second has been handed out
};

// Empties the wheel; nothing at or before now - 1 is due any more.
void wheel_reset(sock_wheel* wheel, int64_t now);
// Puts the entry in the bucket of its expiry; an entry without one stays off the wheel.
void wheel_add(sock_wheel* wheel, wheel_entry* entry);
// Calls `due` for every entry whose expiry lies before `now`; `due` must take the entry
// off the wheel. A step of the clock longer than the wheel looks at every bucket once.
// A clock that goes back expires nothing.
void wheel_expire(sock_wheel* wheel, int64_t now, void (*due)(wheel_entry* entry));
