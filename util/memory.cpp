// The tracked allocator: hidden headers with tags, a list of live blocks,
// memory transactions, and the failure hooks that tests use.
#include "util/memory.h"

#include <cstdlib>
#include <cstring>

namespace {

// In this order the header takes 32 bytes, not 48: every block of a connection is smaller.
struct block_header {
    // The links must stay the first two fields, since the list functions view a header as a
    // list_node.
    list_node* next;
    list_node* prev;
    const char* file;
    uint16_t tag;
    uint16_t size;
    int16_t line;
};
static_assert(sizeof(block_header) <= 32);
// Keep the caller's bytes aligned as malloc would.
constexpr std::size_t HEADER_SIZE = (sizeof(block_header) + 15) & ~std::size_t{15};

// Small blocks (size classes in 16-byte steps up to 1 KiB, then 64-byte steps up to
// 4 KiB) are cut from slabs of one class and kept for reuse once freed, which spares the
// C library's allocator the many short-lived events of a request. A small block outside
// a transaction is on no list: linking it into the general list and taking it out again
// touched two other blocks per allocation and free, blocks of other connections that
// were long out of the cache. The report finds such blocks by walking the slabs. Larger
// blocks come from the C library and stay on the general list.
// Builds with the sanitizers hand every block back at once, so that they see each free;
// there every block is the C library's and on the general list.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool REUSE_BLOCKS = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool REUSE_BLOCKS = false;
#else
constexpr bool REUSE_BLOCKS = true;
#endif
#else
constexpr bool REUSE_BLOCKS = true;
#endif
constexpr std::size_t CLASS_STEP = 16;
constexpr std::size_t FINE_CLASSES = 64;  // sizes 1 .. 1024
constexpr std::size_t FINE_MAX = CLASS_STEP * FINE_CLASSES;
constexpr std::size_t COARSE_STEP = 64;
constexpr std::size_t CLASS_MAX = 4096;
constexpr std::size_t CLASS_COUNT = FINE_CLASSES + (CLASS_MAX - FINE_MAX) / COARSE_STEP;  // sizes 1025 .. 4096
struct spare_block {
    spare_block* next;
};
spare_block* spares[CLASS_COUNT] = {};

// A slab: this record, then blocks of one class (header and data) one after another.
struct slab {
    slab* next;
    uint32_t stride;  // bytes of one block, header included
    uint32_t cut;     // blocks handed out from it so far
};
constexpr std::size_t SLAB_SIZE = 64 * 1024;
constexpr std::size_t SLAB_HEADER = (sizeof(slab) + 15) & ~std::size_t{15};
slab* slabs = nullptr;                    // every slab, newest first
slab* slab_of_class[CLASS_COUNT] = {};    // the slab of each class that blocks are cut from

// The size class of a request, or CLASS_COUNT when the block is too large to keep.
std::size_t class_of(std::size_t size) {
    if (size == 0 || size > CLASS_MAX) return CLASS_COUNT;
    return size <= FINE_MAX ? (size - 1) / CLASS_STEP : FINE_CLASSES + (size - FINE_MAX - 1) / COARSE_STEP;
}

// The bytes every block of a class has room for.
std::size_t class_size(std::size_t c) {
    return c < FINE_CLASSES ? (c + 1) * CLASS_STEP : FINE_MAX + (c + 1 - FINE_CLASSES) * COARSE_STEP;
}

// Whether a block of this size outside a transaction sits on the general list.
bool on_general_list(std::size_t size) { return !REUSE_BLOCKS || class_of(size) == CLASS_COUNT; }

// Holds the live blocks that belong to no transaction. The head starts out pointing at itself, so
// it is a valid empty list without any setup call.
list_node general_list = {&general_list, &general_list};
// Links the open transactions themselves; their blocks hang on the list head inside each one.
list_node transaction_list = {&transaction_list, &transaction_list};
// Sums the sizes callers asked for, without headers or rounding up to a size class.
uint32_t bytes_in_use = 0;
uint32_t allocations = 0;
uint32_t frees = 0;

enum class fail_mode { none, after, once };
fail_mode failing = fail_mode::none;
uint32_t fail_countdown = 0;

// Counts down the requests that may still pass. With a countdown of 2, two calls pass and the
// third fails; after that, mode after keeps failing, while mode once switches itself off. Each
// call changes the state, so it must run just once per request.
bool injected_failure() {
    switch (failing) {
        case fail_mode::none:
            return false;
        case fail_mode::after:
            if (fail_countdown == 0) return true;
            --fail_countdown;
            return false;
        case fail_mode::once:
            if (fail_countdown == 0) {
                failing = fail_mode::none;
                return true;
            }
            --fail_countdown;
            return false;
    }
    return false;
}

// Valid only for a pointer that heap_alloc returned, since it steps back by the fixed header size.
block_header* header_of(void* block) {
    return reinterpret_cast<block_header*>(static_cast<char*>(block) - HEADER_SIZE);
}

const char* file_or_unknown(const char* file) { return file ? file : "<Unknown>"; }

// Frees a block; `linked` when it may be on a list it must be taken off first.
void release(block_header* header, bool linked = true) {
    header->tag = HEAP_TAG_FREED;
    bytes_in_use -= header->size;
    ++frees;
    if (linked) list_unlink(header);
    std::size_t c = class_of(header->size);
    if (REUSE_BLOCKS && c < CLASS_COUNT) {
        // The header stays in front with its freed tag, so a second free is still caught.
        auto* spare = reinterpret_cast<spare_block*>(reinterpret_cast<char*>(header) + HEADER_SIZE);
        spare->next = spares[c];
        spares[c] = spare;
        return;
    }
    std::free(header);
}

block_header* take_block(uint16_t size) {
    std::size_t c = class_of(size);
    if (!REUSE_BLOCKS || c == CLASS_COUNT) return static_cast<block_header*>(std::malloc(HEADER_SIZE + size));
    if (spares[c]) {
        spare_block* spare = spares[c];
        spares[c] = spare->next;
        return reinterpret_cast<block_header*>(reinterpret_cast<char*>(spare) - HEADER_SIZE);
    }
    // Blocks of a class are cut to fit any size of it.
    slab* from = slab_of_class[c];
    if (!from || SLAB_HEADER + (from->cut + 1) * std::size_t{from->stride} > SLAB_SIZE) {
        from = static_cast<slab*>(std::malloc(SLAB_SIZE));
        if (!from) return nullptr;
        from->next = slabs;
        from->stride = static_cast<uint32_t>(HEADER_SIZE + class_size(c));
        from->cut = 0;
        slabs = from;
        slab_of_class[c] = from;
    }
    auto* header = reinterpret_cast<block_header*>(reinterpret_cast<char*>(from) + SLAB_HEADER +
                                                   std::size_t{from->cut} * from->stride);
    ++from->cut;
    return header;
}

void report_block(std::FILE* stream, const block_header* h, int index) {
    std::fprintf(stream, "%-5d %6ld", index, static_cast<long>(h->size));
    std::fprintf(stream, "  %s (%d)", file_or_unknown(h->file), h->line);
    if (h->tag != HEAP_TAG_LIVE) std::fputs(" INVALID", stream);
    std::fprintf(stream, " [%p]\n", static_cast<const void*>(h));
}

int report_list(std::FILE* stream, const list_node* head, int index = 0) {
    for (const list_node* n = head->next; n != head; n = n->next, ++index)
        report_block(stream, reinterpret_cast<const block_header*>(n), index);
    return index;
}

// The live small blocks outside every transaction: those on no list.
int report_slabs(std::FILE* stream, int index) {
    for (const slab* s = slabs; s; s = s->next)
        for (uint32_t i = 0; i < s->cut; ++i) {
            auto* h = reinterpret_cast<const block_header*>(reinterpret_cast<const char*>(s) + SLAB_HEADER +
                                                            std::size_t{i} * s->stride);
            if (h->tag == HEAP_TAG_LIVE && h->next == reinterpret_cast<const list_node*>(h))
                report_block(stream, h, index++);
        }
    return index;
}

}  // namespace

void* heap_alloc(memory_transaction* txn, std::size_t size, const char* file, int line) {
    if (size > HEAP_BLOCK_MAX) return nullptr;  // the one place the limit is kept
    if (injected_failure()) return nullptr;
    auto size16 = static_cast<uint16_t>(size);
    block_header* header = take_block(size16);
    if (!header) return nullptr;
    list_reset(header);
    header->tag = HEAP_TAG_LIVE;
    header->size = size16;
    header->file = file;
    header->line = static_cast<int16_t>(line);
    if (txn)
        list_append(&txn->blocks, header);
    else if (on_general_list(size16))
        list_append(&general_list, header);
    bytes_in_use += size;
    ++allocations;
    return reinterpret_cast<char*>(header) + HEADER_SIZE;
}

void heap_free(void* block, const char* file, int line) {
    if (!block) return;
    block_header* header = header_of(block);
    // A block that was kept for reuse still carries HEAP_TAG_FREED, so freeing it again stops the
    // program here rather than putting it on the spare stack twice.
    if (header->tag != HEAP_TAG_LIVE) {
        std::fprintf(stdout, "Memory tag error - %p - %s (%d)\n", static_cast<void*>(header),
                     file_or_unknown(file), line);
        std::fflush(stdout);
        std::abort();
    }
    release(header);
}

char* heap_strdup(memory_transaction* txn, const char* text, const char* file, int line) {
    if (!text) return nullptr;
    std::size_t length = std::strlen(text);
    // The extra byte is the terminator. Text too long for one block gives null, through the limit
    // in heap_alloc.
    auto* copy = static_cast<char*>(heap_alloc(txn, length + 1, file, line));
    if (copy) std::memcpy(copy, text, length + 1);
    return copy;
}

char* heap_strndup(memory_transaction* txn, const char* text, std::size_t length) {
    if (!text) return nullptr;
    auto* copy = static_cast<char*>(heap_alloc(txn, length + 1));
    if (!copy) return nullptr;
    // Copies exactly length bytes without looking for a terminator, so text must have that many
    // readable bytes.
    std::memcpy(copy, text, length);
    copy[length] = '\0';
    return copy;
}

block_descriptor* heap_descr_new(memory_transaction* txn, const void* data, std::size_t size,
                                 const char* file, int line) {
    if (size > HEAP_BLOCK_MAX) return nullptr;  // so that the sum below cannot wrap
    // Descriptor and data share one block, so a single heap_free releases both. A size just under
    // the limit can still fail, because the descriptor counts towards it.
    auto* descr = static_cast<block_descriptor*>(
        heap_alloc(txn, sizeof(block_descriptor) + size, file, line));
    if (!descr) return nullptr;
    descr->size = static_cast<uint16_t>(size);
    descr->data = reinterpret_cast<uint8_t*>(descr + 1);
    // Without data the bytes stay uninitialised for the caller to fill.
    if (data && size) std::memcpy(descr->data, data, size);
    return descr;
}

memory_transaction* heap_txn_new(const char* file, int line) {
    // Comes straight from malloc, so a transaction is neither counted in the statistics nor hit by
    // injected failures, and must be freed with std::free.
    auto* txn = static_cast<memory_transaction*>(std::malloc(sizeof(memory_transaction)));
    if (!txn) return nullptr;
    list_reset(txn);
    txn->file = file;
    txn->line = static_cast<int16_t>(line);
    // A transaction has two sets of links: its own place among the open transactions, and this
    // head for its blocks.
    list_reset(&txn->blocks);
    list_append(&transaction_list, txn);
    return txn;
}

void heap_txn_commit(memory_transaction* txn) {
    if (!txn) return;
    while (!list_empty(&txn->blocks)) {
        auto* header = reinterpret_cast<block_header*>(list_unlink(txn->blocks.next));
        if (on_general_list(header->size)) list_append(&general_list, header);
    }
    list_unlink(txn);
    std::free(txn);
}

void heap_txn_release(memory_transaction* txn) {
    if (!txn) return;
    // Every block goes: none is unlinked from its neighbours, which go too.
    for (list_node* n = txn->blocks.next; n != &txn->blocks;) {
        list_node* next = n->next;
        release(reinterpret_cast<block_header*>(n), false);
        n = next;
    }
    list_reset(&txn->blocks);
}

void heap_txn_rollback(memory_transaction* txn) {
    if (!txn) return;
    heap_txn_release(txn);
    list_unlink(txn);
    std::free(txn);
}

void* heap_txn_adopt(memory_transaction* txn, void* block) {
    if (!block) return nullptr;
    block_header* header = header_of(block);
    if (header->tag != HEAP_TAG_LIVE) {
        std::fprintf(stdout, "Memory tag error - %p - %s (%d)\n", static_cast<void*>(header), "heap_txn_adopt", 0);
        std::fflush(stdout);
        std::abort();
    }
    list_unlink(header);
    if (txn)
        list_append(&txn->blocks, header);
    else if (on_general_list(header->size))
        list_append(&general_list, header);
    return block;
}

void heap_report(std::FILE* stream) {
    std::fprintf(stream, "Index   Size  File(Line) - total size %lu\n",
                 static_cast<unsigned long>(bytes_in_use));
    report_slabs(stream, report_list(stream, &general_list));
    for (list_node* n = transaction_list.next; n != &transaction_list; n = n->next) {
        auto* txn = reinterpret_cast<memory_transaction*>(n);
        std::fprintf(stream, "* Transaction %s (%d)", file_or_unknown(txn->file), txn->line);
        std::fputs("\n", stream);
        report_list(stream, &txn->blocks);
    }
    std::fflush(stream);
}

// Expects a head whose nodes are block headers, such as general_list or a transaction's blocks. A
// bad tag prints the full report before the abort, while the lists can still be inspected.
void heap_check_list(const list_node* head, const char* file, int line) {
    for (const list_node* n = head->next; n != head; n = n->next) {
        auto* h = reinterpret_cast<const block_header*>(n);
        if (h->tag != HEAP_TAG_LIVE) {
            heap_report(stderr);
            std::fprintf(stdout, "Memory tag error - %p - %s (%d)\n", static_cast<const void*>(h),
                         file_or_unknown(file), line);
            std::fflush(stdout);
            std::abort();
        }
    }
}

uint32_t heap_bytes_in_use() { return bytes_in_use; }
uint32_t heap_alloc_count() { return allocations; }
uint32_t heap_free_count() { return frees; }

// Lets n requests pass and fails the later ones until heap_fail_clear; n = 0 fails from the next
// request on.
void heap_fail_after(uint32_t n) {
    failing = fail_mode::after;
    fail_countdown = n;
}
// Lets n requests pass, fails one, then returns to normal without a call to heap_fail_clear.
void heap_fail_once(uint32_t n) {
    failing = fail_mode::once;
    fail_countdown = n;
}
// The countdown can keep its old value, as it is not read in mode none and both setters overwrite
// it.
void heap_fail_clear() { failing = fail_mode::none; }
