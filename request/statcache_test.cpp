#include "request/statcache.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <functional>
#include <string>

#include "tests/util_support.h"

namespace {

// Files made by a test are "settled" when the clock runs this far ahead.
int64_t& clock_offset_ns = shifted_clock_offset_ns;
constexpr int64_t AHEAD_NS = int64_t{10} * 1000000000;

// What a lookup said: its result, errno on failure, and the status on success.
struct answer {
    int result;
    int error;
    struct stat st;
};

answer through_cache(const std::string& name) {
    answer a{};
    errno = 0;
    a.result = status_cache_stat(name.c_str(), &a.st);
    a.error = a.result ? errno : 0;
    return a;
}

answer from_disk(const std::string& name) {
    answer a{};
    errno = 0;
    a.result = ::stat(name.c_str(), &a.st);
    a.error = a.result ? errno : 0;
    return a;
}

void expect_same(const answer& got, const answer& want, const char* what) {
    EXPECT_EQ(got.result, want.result) << what;
    EXPECT_EQ(got.error, want.error) << what;
    if (got.result != 0 || want.result != 0) return;
    EXPECT_EQ(got.st.st_ino, want.st.st_ino) << what;
    EXPECT_EQ(got.st.st_mode, want.st.st_mode) << what;
    EXPECT_EQ(got.st.st_size, want.st.st_size) << what;
    EXPECT_EQ(got.st.st_mtim.tv_sec, want.st.st_mtim.tv_sec) << what;
    EXPECT_EQ(got.st.st_mtim.tv_nsec, want.st.st_mtim.tv_nsec) << what;
    EXPECT_EQ(got.st.st_ctim.tv_nsec, want.st.st_ctim.tv_nsec) << what;
}

class StatusCache : public ::testing::Test {
public:
    void SetUp() override {
        clock_offset_ns = AHEAD_NS;
        status_cache_set_clock(shifted_clock);
        ASSERT_EQ(::mkdir(sub().c_str(), 0755), 0);
        write_file(page(), "first version");
    }
    void TearDown() override {
        status_cache_use_signal(true);
        status_cache_clear();
        status_cache_set_clock(nullptr);
    }
    std::string sub() const { return dir.path() + "/sub"; }
    std::string page() const { return sub() + "/page.htm"; }

    // Looks `name` up until its status is kept: the second lookup must be answered from memory.
    void keep(const std::string& name) {
        expect_same(through_cache(name), from_disk(name), "first lookup");
        uint64_t misses = status_cache_misses();
        expect_same(through_cache(name), from_disk(name), "second lookup");
        ASSERT_EQ(status_cache_misses(), misses) << name << " was not kept";
        ASSERT_GE(status_cache_entries(), 1u);
    }

    TempDir dir{"statcache"};
};

}  // namespace

// Each change on disk is seen by the very next lookup, which the file system answers.
TEST_F(StatusCache, EveryChangeOnDiskIsSeenAtTheNextLookup) {
    struct Case {
        const char* what;
        std::function<void(const StatusCache&)> change;
    };
    const Case cases[] = {
        {"rewritten, same length", [](const StatusCache& t) { write_file(t.page(), "other version"); }},
        {"rewritten, longer", [](const StatusCache& t) { write_file(t.page(), "a much longer version"); }},
        {"mode changed", [](const StatusCache& t) { ASSERT_EQ(::chmod(t.page().c_str(), 0600), 0); }},
        {"times set back",
         [](const StatusCache& t) {
             timespec times[2] = {{1000, 0}, {1000, 0}};
             ASSERT_EQ(::utimensat(AT_FDCWD, t.page().c_str(), times, 0), 0);
         }},
        {"removed", [](const StatusCache& t) { ASSERT_EQ(::unlink(t.page().c_str()), 0); }},
        {"renamed away",
         [](const StatusCache& t) { ASSERT_EQ(::rename(t.page().c_str(), (t.sub() + "/moved.htm").c_str()), 0); }},
        {"replaced by a rename",
         [](const StatusCache& t) {
             write_file(t.sub() + "/new.htm", "the replacement");
             ASSERT_EQ(::rename((t.sub() + "/new.htm").c_str(), t.page().c_str()), 0);
         }},
        {"directory mode changed", [](const StatusCache& t) { ASSERT_EQ(::chmod(t.sub().c_str(), 0700), 0); }},
        {"directory renamed",
         [](const StatusCache& t) { ASSERT_EQ(::rename(t.sub().c_str(), (t.dir.path() + "/gone").c_str()), 0); }},
        {"directory replaced by another holding the same name",
         [](const StatusCache& t) {
             ASSERT_EQ(::rename(t.sub().c_str(), (t.dir.path() + "/old").c_str()), 0);
             ASSERT_EQ(::mkdir(t.sub().c_str(), 0755), 0);
             write_file(t.page(), "in the new directory");
         }},
        {"top directory renamed",
         [](const StatusCache& t) { ASSERT_EQ(::rename(t.dir.path().c_str(), (t.dir.path() + "-x").c_str()), 0); }},
    };
    // The queue announcing its events by signal, and read at every lookup.
    for (bool signal : {true, false}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (signal ? ", told by signal" : ", queue read each time"));
            status_cache_use_signal(signal);
            (void)std::system(("rm -rf '" + dir.path() + "' '" + dir.path() + "-x'").c_str());
            ASSERT_EQ(::mkdir(dir.path().c_str(), 0755), 0);
            ASSERT_EQ(::mkdir(sub().c_str(), 0755), 0);
            write_file(page(), "first version");
            keep(page());
            ASSERT_EQ(status_cache_by_signal(), signal);
            c.change(*this);
            uint64_t misses = status_cache_misses();
            expect_same(through_cache(page()), from_disk(page()), c.what);
            EXPECT_EQ(status_cache_misses(), misses + 1) << "answered from memory";
        }
    }
    (void)std::system(("rm -rf '" + dir.path() + "-x'").c_str());
}

// A write through another name of the same file (a hard link in a directory nobody
// watches) is seen too.
TEST_F(StatusCache, AWriteThroughAnotherLinkIsSeen) {
    std::string other = dir.path() + "/elsewhere";
    ASSERT_EQ(::mkdir(other.c_str(), 0755), 0);
    ASSERT_EQ(::link(page().c_str(), (other + "/link.htm").c_str()), 0);
    keep(page());
    std::FILE* f = std::fopen((other + "/link.htm").c_str(), "ab");
    ASSERT_NE(f, nullptr);
    std::fputs(" and more", f);
    std::fclose(f);
    expect_same(through_cache(page()), from_disk(page()), "after the write");
    EXPECT_EQ(through_cache(page()).st.st_size, static_cast<off_t>(std::string("first version and more").size()));
}

// Names whose status could change unseen, or that are not plain files, are looked up every time.
TEST_F(StatusCache, WhatIsNeverKept) {
    ASSERT_EQ(::symlink(sub().c_str(), (dir.path() + "/linked").c_str()), 0);
    ASSERT_EQ(::symlink(page().c_str(), (sub() + "/link.htm").c_str()), 0);
    char cwd[4096];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(::chdir(dir.path().c_str()), 0);
    struct Case {
        const char* what;
        std::string name;
        int64_t offset;
    };
    const Case cases[] = {
        {"changed less than two seconds ago", page(), 0},
        {"a directory", sub(), AHEAD_NS},
        {"a relative name", "sub/page.htm", AHEAD_NS},
        {"a \".\" component", sub() + "/./page.htm", AHEAD_NS},
        {"a \"..\" component", sub() + "/../sub/page.htm", AHEAD_NS},
        {"a doubled slash", sub() + "//page.htm", AHEAD_NS},
        {"a directory through a symbolic link", dir.path() + "/linked/page.htm", AHEAD_NS},
        {"the file a symbolic link", sub() + "/link.htm", AHEAD_NS},
        {"a missing file", sub() + "/missing.htm", AHEAD_NS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        status_cache_clear();
        clock_offset_ns = c.offset;
        uint64_t misses = status_cache_misses();
        for (int i = 0; i < 3; ++i) expect_same(through_cache(c.name), from_disk(c.name), c.what);
        EXPECT_EQ(status_cache_misses(), misses + 3);
        EXPECT_EQ(status_cache_entries(), 0u);
    }
    ASSERT_EQ(::chdir(cwd), 0);
}

// Names made, changed, renamed or removed beside a kept file or beside a directory on its
// path leave it kept (a busy directory does not empty the cache at each request), and
// several files are kept at once.
TEST_F(StatusCache, ChangesBesideAKeptFileLeaveItKept) {
    std::string second = sub() + "/second.htm";
    write_file(second, "second");
    keep(page());
    keep(second);
    write_file(sub() + "/fresh.log", "a line");
    write_file(sub() + "/fresh.log", "a line and another");
    ASSERT_EQ(::chmod((sub() + "/fresh.log").c_str(), 0600), 0);
    ASSERT_EQ(::rename((sub() + "/fresh.log").c_str(), (sub() + "/old.log").c_str()), 0);
    ASSERT_EQ(::unlink((sub() + "/old.log").c_str()), 0);
    ASSERT_EQ(::mkdir((dir.path() + "/beside").c_str(), 0755), 0);
    ASSERT_EQ(::rename((dir.path() + "/beside").c_str(), (dir.path() + "/moved").c_str()), 0);
    ASSERT_EQ(::rmdir((dir.path() + "/moved").c_str()), 0);
    uint64_t misses = status_cache_misses();
    expect_same(through_cache(page()), from_disk(page()), "first");
    expect_same(through_cache(second), from_disk(second), "second");
    EXPECT_EQ(status_cache_misses(), misses);
    write_file(second, "second, changed");
    expect_same(through_cache(page()), from_disk(page()), "first after the second changed");
    expect_same(through_cache(second), from_disk(second), "second after it changed");
}
