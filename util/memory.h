/* util/memory.h - the tracked allocator: every block carries a hidden header
 * with a live tag, its 16-bit size (so no block passes HEAP_BLOCK_MAX) and the caller's
 * source position, so that double frees are caught and the blocks in use can be
 * reported. A block of an open transaction sits on the transaction's list; outside one,
 * large blocks sit on the general list and small ones (cut from the allocator's slabs)
 * are found by walking the slabs, so that allocating and freeing them touches no other
 * block. Memory transactions keep or
 * free a group of blocks as a whole. The caller owns every block it gets and
 * frees it with heap_free; a rolled-back transaction frees its blocks itself. */
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "util/lists.h"

// An open memory transaction; taken from the C library, not tracked itself.
struct memory_transaction {
    memory_transaction* next;
    memory_transaction* prev;
    const char* file;
    int16_t line;
    list_node blocks;  // the blocks allocated in this transaction
};

// A counted block of bytes whose data lives in the same allocation, right after it.
struct block_descriptor {
    uint16_t size;
    uint8_t* data;
};

constexpr uint16_t HEAP_TAG_LIVE = 0xA55A;
// The largest block the allocator hands out (its header keeps the size in 16 bits).
constexpr std::size_t HEAP_BLOCK_MAX = 0xFFFF;
constexpr uint16_t HEAP_TAG_FREED = 0x5AA5;

// `size` uninitialised bytes, or null when memory is exhausted, `size` is over
// HEAP_BLOCK_MAX, or a failure is injected.
[[nodiscard]] void* heap_alloc(memory_transaction* txn, std::size_t size, const char* file = nullptr,
                               int line = 0);
// Checks the tag and frees; null is ignored. A bad tag prints
// "Memory tag error - %p - %s (%d)" and aborts.
void heap_free(void* block, const char* file = nullptr, int line = 0);
// Frees *variable when it is not null and sets it to null.
template <typename T>
inline void heap_free_ptr(T** variable, const char* file = nullptr, int line = 0) {
    if (*variable) {
        heap_free(const_cast<void*>(static_cast<const void*>(*variable)), file, line);
        *variable = nullptr;
    }
}
// A new copy of text, or null when text is null or memory is exhausted.
[[nodiscard]] char* heap_strdup(memory_transaction* txn, const char* text, const char* file = nullptr,
                                int line = 0);
// A new copy of the first `length` bytes of text, zero-terminated; null when memory is exhausted.
[[nodiscard]] char* heap_strndup(memory_transaction* txn, const char* text, std::size_t length);
// A descriptor with `size` bytes of data (copied from `data` when not null), or null
// (also when the descriptor and its data would pass HEAP_BLOCK_MAX).
[[nodiscard]] block_descriptor* heap_descr_new(memory_transaction* txn, const void* data, std::size_t size,
                                               const char* file = nullptr, int line = 0);
// A new open transaction, or null.
[[nodiscard]] memory_transaction* heap_txn_new(const char* file = nullptr, int line = 0);
// Its blocks join the general list; the transaction record is freed.
void heap_txn_commit(memory_transaction* txn);
// Frees every block of the transaction, which stays open for more.
void heap_txn_release(memory_transaction* txn);
// Moves a block (from whatever list it is on) into the transaction, or onto the general
// list for a null txn, and returns it; null is passed through. No allocation.
void* heap_txn_adopt(memory_transaction* txn, void* block);
// Its blocks are freed; the transaction record is freed.
void heap_txn_rollback(memory_transaction* txn);
// Writes the list of live blocks: those outside every transaction first, then each open
// transaction's.
void heap_report(std::FILE* stream);
// Checks the tag of every block of one list; on a bad tag reports to stderr and aborts.
void heap_check_list(const list_node* head, const char* file = nullptr, int line = 0);

// Figures and test hooks.
uint32_t heap_bytes_in_use();
uint32_t heap_alloc_count();
uint32_t heap_free_count();
// Makes allocations fail: the next `n` succeed, then every one fails until heap_fail_clear.
// heap_fail_after(0) fails the very next allocation.
void heap_fail_after(uint32_t n);
// Fails only the allocation `n` calls from now (0 = the next), then succeeds again.
void heap_fail_once(uint32_t n);
void heap_fail_clear();
