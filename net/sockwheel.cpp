// The socket agent's time-out wheel: buckets by expiry second, expired in clock order.
#include "net/sockwheel.h"

namespace {

void expire_bucket(list_node* head, int64_t now, void (*due)(wheel_entry*)) {
    for (list_node* n = head->next; n != head;) {
        auto* entry = reinterpret_cast<wheel_entry*>(n);
        n = n->next;
        if (entry->expiry < now) due(entry);
    }
}

uint32_t bucket_of(int64_t second) { return static_cast<uint32_t>(static_cast<uint64_t>(second) % WHEEL_SIZE); }

}  // namespace

void wheel_reset(sock_wheel* wheel, int64_t now) {
    for (list_node& bucket : wheel->buckets) list_reset(&bucket);
    wheel->expired_through = now - 1;
}

void wheel_add(sock_wheel* wheel, wheel_entry* entry) {
    if (entry->expiry) list_append(&wheel->buckets[bucket_of(entry->expiry)], &entry->link);
}

void wheel_expire(sock_wheel* wheel, int64_t now, void (*due)(wheel_entry*)) {
    int64_t through = now - 1;  // due means an expiry earlier than now
    if (through > wheel->expired_through) {
        if (through - wheel->expired_through >= static_cast<int64_t>(WHEEL_SIZE)) {
            for (list_node& bucket : wheel->buckets) expire_bucket(&bucket, now, due);
        } else {
            for (int64_t second = wheel->expired_through + 1; second <= through; ++second)
                expire_bucket(&wheel->buckets[bucket_of(second)], now, due);
        }
    }
    wheel->expired_through = through;  // also when the clock went back
}
