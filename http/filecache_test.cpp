#include "http/filecache.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "tests/support.h"

namespace {

int64_t& clock_offset_ns = shifted_clock_offset_ns;

file_identity identity_of(const std::string& name) {
    struct stat st {};
    EXPECT_EQ(stat(name.c_str(), &st), 0);
    return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino), st.st_size,
            int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec,
            int64_t{st.st_ctim.tv_sec} * 1000000000 + st.st_ctim.tv_nsec};
}

std::string read_through_cache(const std::string& name, bool* ok = nullptr) {
    file_identity id = identity_of(name);
    std::string out(static_cast<std::size_t>(id.size), '?');
    bool done = file_cache_read(name.c_str(), id, out.data(), static_cast<uint32_t>(id.size));
    if (ok) *ok = done;
    return out;
}

class FileCache : public ::testing::Test {
protected:
    void SetUp() override { file_cache_set_clock(shifted_clock); clock_offset_ns = 0; }
    void TearDown() override {
        file_cache_clear();
        file_cache_set_clock(nullptr);
        heap.expect_back();
    }
    HeapMark heap;
    TempDir dir{"filecache"};
};

}  // namespace

TEST_F(FileCache, AFreshlyChangedFileIsReadEveryTime) {
    std::string name = dir.path() + "/page.htm";
    write_file(name, "first");
    uint32_t reads = file_cache_disk_reads();
    EXPECT_EQ(read_through_cache(name), "first");
    EXPECT_EQ(read_through_cache(name), "first");
    EXPECT_EQ(file_cache_disk_reads(), reads + 2);
    EXPECT_EQ(file_cache_entries(), 0u);
}

TEST_F(FileCache, ASettledFileIsKeptUntilItChanges) {
    std::string name = dir.path() + "/page.htm";
    write_file(name, "aaaa");
    clock_offset_ns = int64_t{3} * 1000000000;  // the file changed three seconds ago
    uint32_t reads = file_cache_disk_reads();
    EXPECT_EQ(read_through_cache(name), "aaaa");
    EXPECT_EQ(file_cache_entries(), 1u);
    EXPECT_EQ(read_through_cache(name), "aaaa");
    EXPECT_EQ(file_cache_disk_reads(), reads + 1);  // the second came from memory

    // Rewritten in place with the same size (the stamp set apart, as the fake clock hides
    // the settling rule that guards same-tick rewrites, which the first test covers).
    write_file(name, "bbbb");
    set_file_time(name, 1000000000);
    EXPECT_EQ(read_through_cache(name), "bbbb");
    EXPECT_EQ(file_cache_disk_reads(), reads + 2);
}

TEST_F(FileCache, IdentityOfAnotherSizeOrFileIsNotServedFromMemory) {
    std::string a = dir.path() + "/a.htm";
    write_file(a, "alpha");
    clock_offset_ns = int64_t{3} * 1000000000;
    EXPECT_EQ(read_through_cache(a), "alpha");
    file_identity id = identity_of(a);
    id.modified_ns += 1;  // what a status lookup of a changed file would say
    char out[5];
    uint32_t reads = file_cache_disk_reads();
    EXPECT_TRUE(file_cache_read(a.c_str(), id, out, 5));
    EXPECT_EQ(file_cache_disk_reads(), reads + 1);
    // A file that is gone cannot be read when memory holds nothing for its identity.
    std::string gone = dir.path() + "/gone.htm";
    file_identity none = id;
    none.inode += 1;
    EXPECT_FALSE(file_cache_read(gone.c_str(), none, out, 5));
    // Fewer bytes than its status said: the file shrank after the status was taken.
    file_identity longer = identity_of(a);
    longer.size = 7;
    char seven[7];
    EXPECT_FALSE(file_cache_read(a.c_str(), longer, seven, 7));
}

TEST_F(FileCache, MemoryShortStillServesTheFile) {
    std::string name = dir.path() + "/page.htm";
    write_file(name, "content");
    clock_offset_ns = int64_t{3} * 1000000000;
    for (uint32_t n = 0; n < 2; ++n) {
        heap_fail_once(n);
        EXPECT_EQ(read_through_cache(name), "content");
        heap_fail_clear();
        EXPECT_EQ(file_cache_entries(), 0u);
    }
    EXPECT_EQ(read_through_cache(name), "content");
    EXPECT_EQ(file_cache_entries(), 1u);
}
