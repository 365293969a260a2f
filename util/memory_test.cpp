#include "util/memory.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

TEST(Memory, AllocFreeBalancesCounters) {
    uint32_t bytes = heap_bytes_in_use(), allocs = heap_alloc_count(), frees = heap_free_count();
    void* p = heap_alloc(nullptr, 100, __FILE__, __LINE__);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(heap_bytes_in_use(), bytes + 100);
    heap_free(p);
    EXPECT_EQ(heap_bytes_in_use(), bytes);
    EXPECT_EQ(heap_alloc_count(), allocs + 1);
    EXPECT_EQ(heap_free_count(), frees + 1);
}

TEST(Memory, StrdupAndFreePtr) {
    uint32_t bytes = heap_bytes_in_use();
    EXPECT_EQ(heap_strdup(nullptr, nullptr), nullptr);
    char* s = heap_strdup(nullptr, "hello");
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s, "hello");
    heap_free_ptr(&s);
    EXPECT_EQ(s, nullptr);
    heap_free_ptr(&s);  // a null variable is left alone
    EXPECT_EQ(heap_bytes_in_use(), bytes);
}

TEST(Memory, DescriptorKeepsDataInTheSameBlock) {
    uint32_t bytes = heap_bytes_in_use();
    block_descriptor* d = heap_descr_new(nullptr, nullptr, 10);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->size, 10);
    EXPECT_EQ(d->data, reinterpret_cast<uint8_t*>(d + 1));
    heap_free(d);
    block_descriptor* e = heap_descr_new(nullptr, "abc", 3);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(std::memcmp(e->data, "abc", 3), 0);
    heap_free(e);
    EXPECT_EQ(heap_bytes_in_use(), bytes);
}

TEST(Memory, TransactionRollbackFreesItsBlocks) {
    uint32_t bytes = heap_bytes_in_use();
    memory_transaction* txn = heap_txn_new(__FILE__, __LINE__);
    ASSERT_NE(txn, nullptr);
    for (int i = 0; i < 3; ++i) ASSERT_NE(heap_alloc(txn, 16), nullptr);
    void* single = heap_alloc(txn, 8);
    heap_free(single);  // a block may leave its transaction early
    heap_txn_rollback(txn);
    EXPECT_EQ(heap_bytes_in_use(), bytes);
}

TEST(Memory, TransactionCommitKeepsBlocksInOrder) {
    uint32_t bytes = heap_bytes_in_use();
    memory_transaction* txn = heap_txn_new();
    char* a = heap_strdup(txn, "a");
    char* b = heap_strdup(txn, "b");
    heap_txn_commit(txn);
    EXPECT_STREQ(a, "a");
    EXPECT_STREQ(b, "b");
    char* out = nullptr;
    std::size_t length = 0;
    std::FILE* f = open_memstream(&out, &length);
    heap_report(f);
    std::fclose(f);
    std::string report(out, length);
    free(out);
    EXPECT_EQ(report.rfind("Index   Size  File(Line) - total size ", 0), 0u);
    heap_free(a);
    heap_free(b);
    EXPECT_EQ(heap_bytes_in_use(), bytes);
    memory_transaction* empty = heap_txn_new();
    heap_txn_commit(empty);
    EXPECT_EQ(heap_bytes_in_use(), bytes);
}

TEST(Memory, InjectedFailures) {
    heap_fail_once(1);
    void* first = heap_alloc(nullptr, 4);
    void* second = heap_alloc(nullptr, 4);
    void* third = heap_alloc(nullptr, 4);
    EXPECT_NE(first, nullptr);
    EXPECT_EQ(second, nullptr);
    EXPECT_NE(third, nullptr);
    heap_fail_after(0);
    EXPECT_EQ(heap_alloc(nullptr, 4), nullptr);
    EXPECT_EQ(heap_strdup(nullptr, "x"), nullptr);
    heap_fail_clear();
    heap_free(first);
    heap_free(third);
}

// Sizes over the limit are refused whole: before, a 16-bit size wrapped, so that a
// request of 65 536 + 8 bytes got an 8-byte block.
TEST(Memory, SizesOverTheLimitAreRefusedNotWrapped) {
    uint32_t bytes = heap_bytes_in_use(), allocs = heap_alloc_count();
    for (std::size_t size : {HEAP_BLOCK_MAX + 1, std::size_t{0x10000} + 8, std::size_t{1} << 32}) {
        SCOPED_TRACE(size);
        EXPECT_EQ(heap_alloc(nullptr, size), nullptr);
        EXPECT_EQ(heap_descr_new(nullptr, nullptr, size), nullptr);
    }
    // The descriptor's record counts against the limit too.
    EXPECT_EQ(heap_descr_new(nullptr, nullptr, HEAP_BLOCK_MAX - sizeof(block_descriptor) + 1), nullptr);
    EXPECT_EQ(heap_bytes_in_use(), bytes);
    EXPECT_EQ(heap_alloc_count(), allocs);
    void* largest = heap_alloc(nullptr, HEAP_BLOCK_MAX);
    ASSERT_NE(largest, nullptr);
    std::memset(largest, 1, HEAP_BLOCK_MAX);
    EXPECT_EQ(heap_bytes_in_use(), bytes + HEAP_BLOCK_MAX);
    heap_free(largest);
    block_descriptor* descr = heap_descr_new(nullptr, nullptr, HEAP_BLOCK_MAX - sizeof(block_descriptor));
    ASSERT_NE(descr, nullptr);
    EXPECT_EQ(descr->size, HEAP_BLOCK_MAX - sizeof(block_descriptor));
    heap_free(descr);
}

TEST(MemoryDeathTest, OverwrittenTagStopsWithTheTagError) {
    // A block whose header tag was overwritten (as after a stray write); the 32-byte header
    // holds the tag at its byte 24.
    void* q = heap_alloc(nullptr, 4);
    reinterpret_cast<uint16_t*>(static_cast<char*>(q) - 32 + 24)[0] = 0x1234;
    // The message goes to standard output; the death test reads standard error.
    EXPECT_DEATH((dup2(2, 1), heap_free(q, "caller.cpp", 7)), "Memory tag error - .* - caller.cpp \\(7\\)");
    EXPECT_DEATH((dup2(2, 1), heap_free(q)), "Memory tag error - .* - <Unknown> \\(0\\)");
    reinterpret_cast<uint16_t*>(static_cast<char*>(q) - 32 + 24)[0] = HEAP_TAG_LIVE;
    heap_free(q);
}

TEST(MemoryDeathTest, FreeingAFreedSmallBlockIsStillCaught) {
    // Small freed blocks may be kept for reuse; their freed tag still stops a second free.
    void* p = heap_alloc(nullptr, 24);
    heap_free(p);
    // (Under AddressSanitizer the block is really gone, and the sanitizer stops the free.)
    EXPECT_DEATH((dup2(2, 1), heap_free(p, "again.cpp", 3)),
                 "Memory tag error - .* - again.cpp \\(3\\)|heap-use-after-free");
}

TEST(Memory, ReusedBlocksKeepTheCounts) {
    uint32_t bytes = heap_bytes_in_use(), allocs = heap_alloc_count(), frees = heap_free_count();
    for (uint16_t size : {1, 16, 17, 200, 512, 513, 1024, 1025, 4000, 4096, 4097, 9000}) {
        for (int round = 0; round < 3; ++round) {
            auto* p = static_cast<unsigned char*>(heap_alloc(nullptr, size));
            ASSERT_NE(p, nullptr);
            std::memset(p, 0xAB, size);  // the whole size is usable
            heap_free(p);
        }
    }
    EXPECT_EQ(heap_bytes_in_use(), bytes);
    EXPECT_EQ(heap_alloc_count(), allocs + 36);
    EXPECT_EQ(heap_free_count(), frees + 36);
}

namespace {
std::string report_text() {
    char* out = nullptr;
    std::size_t length = 0;
    std::FILE* f = open_memstream(&out, &length);
    heap_report(f);
    std::fclose(f);
    std::string report(out, length);
    free(out);
    return report;
}
std::size_t occurrences(const std::string& text, const std::string& word) {
    std::size_t count = 0;
    for (std::size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) ++count;
    return count;
}
}  // namespace

// Small blocks outside a transaction are on no list; the report must still name every
// live block once, wherever it is (outside, in a transaction, moved in or out, committed),
// and no freed one.
TEST(Memory, ReportNamesEveryLiveBlockOnce) {
    constexpr const char* FILE_TAG = "report_probe.cpp";
    uint32_t bytes = heap_bytes_in_use();
    std::vector<void*> outside;
    for (std::size_t size : {1, 24, 512, 513, 3000, 4096, 4097, 9000}) outside.push_back(heap_alloc(nullptr, size, FILE_TAG, 1));
    void* freed = heap_alloc(nullptr, 40, FILE_TAG, 9);
    heap_free(freed);
    memory_transaction* txn = heap_txn_new();
    void* in_txn = heap_alloc(txn, 64, FILE_TAG, 2);
    void* large_in_txn = heap_alloc(txn, 6000, FILE_TAG, 2);
    void* moved_in = heap_txn_adopt(txn, heap_alloc(nullptr, 32, FILE_TAG, 3));
    void* moved_out = heap_txn_adopt(nullptr, heap_alloc(txn, 48, FILE_TAG, 4));
    for (void* p : {in_txn, large_in_txn, moved_in, moved_out}) ASSERT_NE(p, nullptr);

    std::string report = report_text();
    EXPECT_EQ(occurrences(report, "report_probe.cpp (1)"), 8u) << report;
    EXPECT_EQ(occurrences(report, "report_probe.cpp (2)"), 2u);
    EXPECT_EQ(occurrences(report, "report_probe.cpp (3)"), 1u);
    EXPECT_EQ(occurrences(report, "report_probe.cpp (4)"), 1u);
    EXPECT_EQ(occurrences(report, "report_probe.cpp (9)"), 0u);
    // Blocks outside come before the transaction's heading, the transaction's after it.
    std::size_t heading = report.find("* Transaction");
    ASSERT_NE(heading, std::string::npos);
    EXPECT_LT(report.rfind("report_probe.cpp (4)"), heading);
    EXPECT_GT(report.find("report_probe.cpp (3)"), heading);

    heap_txn_commit(txn);  // its blocks are outside now, and still named once
    report = report_text();
    EXPECT_EQ(occurrences(report, "report_probe.cpp (2)"), 2u) << report;
    EXPECT_EQ(occurrences(report, "report_probe.cpp (3)"), 1u);
    EXPECT_EQ(report.find("* Transaction"), std::string::npos);

    for (void* p : outside) heap_free(p);
    for (void* p : {in_txn, large_in_txn, moved_in, moved_out}) heap_free(p);
    EXPECT_EQ(occurrences(report_text(), "report_probe.cpp"), 0u);
    EXPECT_EQ(heap_bytes_in_use(), bytes);
}

// A rolled-back transaction frees what it holds and nothing it gave away; blocks taken
// again from the reused small blocks start outside every transaction.
TEST(Memory, RollbackFreesOnlyWhatTheTransactionHolds) {
    uint32_t bytes = heap_bytes_in_use();
    memory_transaction* txn = heap_txn_new();
    void* kept = heap_txn_adopt(nullptr, heap_alloc(txn, 24));
    for (int i = 0; i < 4; ++i) ASSERT_NE(heap_alloc(txn, 24), nullptr);
    heap_txn_rollback(txn);
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(heap_bytes_in_use(), bytes + 24);
    std::vector<void*> again;
    for (int i = 0; i < 4; ++i) again.push_back(heap_alloc(nullptr, 24));
    memory_transaction* other = heap_txn_new();
    heap_txn_rollback(other);  // holds nothing: frees nothing of the reused blocks
    EXPECT_EQ(heap_bytes_in_use(), bytes + 5 * 24);
    for (void* p : again) heap_free(p);
    heap_free(kept);
    EXPECT_EQ(heap_bytes_in_use(), bytes);
}

// Blocks of one size class lie side by side in a slab: each must hold its whole size
// without reaching into its neighbour, at the edges of every class.
TEST(Memory, BlocksOfAClassDoNotOverlap) {
    uint32_t bytes = heap_bytes_in_use();
    for (std::size_t size : {1, 15, 16, 17, 511, 512, 513, 1023, 1024, 1025, 1088, 1089, 2049, 4095, 4096, 4097}) {
        SCOPED_TRACE(size);
        std::vector<unsigned char*> blocks;
        for (int i = 0; i < 8; ++i) {
            auto* p = static_cast<unsigned char*>(heap_alloc(nullptr, size));
            ASSERT_NE(p, nullptr);
            std::memset(p, 0x10 + i, size);
            blocks.push_back(p);
        }
        for (int i = 0; i < 8; ++i)
            for (std::size_t at : {std::size_t{0}, size - 1})
                EXPECT_EQ(blocks[i][at], 0x10 + i) << "block " << i << " byte " << at;
        for (unsigned char* p : blocks) heap_free(p);
    }
    EXPECT_EQ(heap_bytes_in_use(), bytes);
}
