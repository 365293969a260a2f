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

#include "request/queuesignal.h"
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
    // The queue announcing its events by signal, and read at every lookup; names absolute
    // and relative to the working directory. What one case leaves watched stays for the
    // next: only what a change concerns is forgotten, so every case also checks that what
    // the earlier ones left behind is not trusted wrongly.
    char cwd[4096];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    for (bool signal : {true, false}) {
        status_cache_use_signal(signal);
        for (bool relative : {false, true}) {
            for (const Case& c : cases) {
                SCOPED_TRACE(std::string(c.what) + (signal ? ", told by signal" : ", queue read each time") +
                             (relative ? ", relative name" : ""));
                (void)std::system(("rm -rf '" + dir.path() + "' '" + dir.path() + "-x'").c_str());
                ASSERT_EQ(::mkdir(dir.path().c_str(), 0755), 0);
                ASSERT_EQ(::mkdir(sub().c_str(), 0755), 0);
                write_file(page(), "first version");
                ASSERT_EQ(::chdir(relative ? dir.path().c_str() : cwd), 0);
                const std::string name = relative ? "sub/page.htm" : page();
                keep(name);
                ASSERT_EQ(status_cache_by_signal(), signal);
                c.change(*this);
                uint64_t misses = status_cache_misses();
                expect_same(through_cache(name), from_disk(name), c.what);
                EXPECT_EQ(status_cache_misses(), misses + 1) << "answered from memory";
            }
        }
    }
    ASSERT_EQ(::chdir(cwd), 0);
    (void)std::system(("rm -rf '" + dir.path() + "-x'").c_str());
}

// A change forgets the statuses whose path goes through what changed, and only those.
TEST_F(StatusCache, AChangeForgetsOnlyWhatGoesThroughIt) {
    const std::string a = dir.path() + "/a";
    const std::string b = dir.path() + "/b";
    const std::string names[] = {a + "/page.htm", b + "/page.htm", dir.path() + "/top.htm"};
    struct Case {
        const char* what;
        std::function<void()> change;
        bool looked_up[3];  // on disk again: a/page.htm, b/page.htm, top.htm
    };
    const Case cases[] = {
        {"a file rewritten", [&] { write_file(names[0], "changed"); }, {true, false, false}},
        {"a directory's mode changed", [&] { ASSERT_EQ(::chmod(a.c_str(), 0700), 0); }, {true, false, false}},
        {"a directory renamed", [&] { ASSERT_EQ(::rename(a.c_str(), (a + "-old").c_str()), 0); }, {true, false, false}},
        {"a directory replaced by another",
         [&] {
             ASSERT_EQ(::rename(a.c_str(), (a + "-old").c_str()), 0);
             ASSERT_EQ(::mkdir(a.c_str(), 0755), 0);
             write_file(names[0], "page");
         },
         {true, false, false}},
        {"a directory moved onto another's name",
         [&] {
             ASSERT_EQ(::unlink(names[1].c_str()), 0);
             ASSERT_EQ(::rename(a.c_str(), b.c_str()), 0);
         },
         {true, true, false}},
        {"a second link made to a file", [&] { ASSERT_EQ(::link(names[2].c_str(), (a + "/x").c_str()), 0); },
         {false, false, true}},
        {"the directory above all renamed",
         [&] { ASSERT_EQ(::rename(dir.path().c_str(), (dir.path() + "-x").c_str()), 0); }, {true, true, true}},
        {"the directory above all changed in mode", [&] { ASSERT_EQ(::chmod(dir.path().c_str(), 0700), 0); },
         {true, true, true}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        (void)std::system(("rm -rf '" + dir.path() + "' '" + dir.path() + "-x'").c_str());
        for (const std::string& d : {dir.path(), a, b}) ASSERT_EQ(::mkdir(d.c_str(), 0755), 0);
        for (const std::string& name : names) write_file(name, "page");
        for (const std::string& name : names) keep(name);
        c.change();
        for (int i = 0; i < 3; ++i) {
            SCOPED_TRACE(names[i]);
            uint64_t misses = status_cache_misses();
            expect_same(through_cache(names[i]), from_disk(names[i]), c.what);
            EXPECT_EQ(status_cache_misses(), misses + (c.looked_up[i] ? 1 : 0));
        }
    }
    (void)std::system(("rm -rf '" + dir.path() + "-x'").c_str());
}

// A directory put in place of one on a kept path is watched itself once a status goes
// through it: a change of it is seen, and the one moved away is of no concern any more.
TEST_F(StatusCache, ADirectoryPutInPlaceIsWatchedItself) {
    const std::string old = dir.path() + "/old";
    keep(page());
    ASSERT_EQ(::rename(sub().c_str(), old.c_str()), 0);
    ASSERT_EQ(::mkdir(sub().c_str(), 0755), 0);
    write_file(page(), "in the new directory");
    keep(page());
    write_file(old + "/page.htm", "the old one, changed");
    ASSERT_EQ(::chmod(old.c_str(), 0700), 0);
    uint64_t misses = status_cache_misses();
    expect_same(through_cache(page()), from_disk(page()), "after the old directory changed");
    EXPECT_EQ(status_cache_misses(), misses) << "the old directory's changes forgot the new one";
    ASSERT_EQ(::chmod(sub().c_str(), 0700), 0);
    expect_same(through_cache(page()), from_disk(page()), "after the new directory changed");
    EXPECT_EQ(status_cache_misses(), misses + 1) << "the new directory's change was not seen";
}

// How many events an inotify queue holds before it overflows (0 when unknown).
long inotify_queue_limit() {
    long limit = 0;
    if (std::FILE* f = std::fopen("/proc/sys/fs/inotify/max_queued_events", "r")) {
        if (std::fscanf(f, "%ld", &limit) != 1) limit = 0;
        std::fclose(f);
    }
    return limit;
}

// Lost events (more than the queue holds came unread) forget every status, the one whose
// change was lost with them too; watching goes on as before.
TEST_F(StatusCache, LostEventsForgetEverything) {
    long limit = inotify_queue_limit();
    if (limit <= 0 || limit > 200000) GTEST_SKIP() << "queue limit " << limit;
    const std::string beside[2] = {sub() + "/one", sub() + "/two"};
    for (const std::string& name : beside) write_file(name, "x");
    keep(page());
    // Alternating, so that the queue does not fold them into one.
    for (long i = 0; i <= limit; ++i) ASSERT_EQ(::chmod(beside[i % 2].c_str(), i % 4 < 2 ? 0600 : 0644), 0);
    // Lost: the directory replaced by another, with a file of another length.
    ASSERT_EQ(::rename(sub().c_str(), (dir.path() + "/old").c_str()), 0);
    ASSERT_EQ(::mkdir(sub().c_str(), 0755), 0);
    write_file(page(), "written while the queue was full");
    uint64_t misses = status_cache_misses();
    expect_same(through_cache(page()), from_disk(page()), "after the loss");
    EXPECT_EQ(status_cache_misses(), misses + 1);
    // Kept again, through the new directory's own watch.
    keep(page());
    misses = status_cache_misses();
    ASSERT_EQ(::chmod(sub().c_str(), 0700), 0);
    expect_same(through_cache(page()), from_disk(page()), "after the new directory changed");
    EXPECT_EQ(status_cache_misses(), misses + 1);
}

// Read while the server is idle (queue_signal_idle, which the socket agent calls before it
// sleeps): a burst of more events than the queue holds, with idle moments in it, loses
// nothing, so the status it does not concern stays kept. A change the idle reading took is
// seen by the next lookup, and so is one that came after it, while the next idle reading
// waits for its gap.
TEST_F(StatusCache, ReadWhileIdleTheQueueDoesNotOverflow) {
    long limit = inotify_queue_limit();
    if (limit <= 0 || limit > 200000) GTEST_SKIP() << "queue limit " << limit;
    const std::string beside[2] = {sub() + "/one", sub() + "/two"};
    for (const std::string& name : beside) write_file(name, "x");
    keep(page());
    ASSERT_TRUE(status_cache_by_signal());
    int64_t now_ms = 1000000;
    auto idle = [&] {
        now_ms += QUEUE_IDLE_GAP_MS;
        return queue_signal_idle(now_ms);
    };
    (void)idle();
    for (long i = 0; i <= limit + limit / 2; ++i) {
        ASSERT_EQ(::chmod(beside[i % 2].c_str(), i % 4 < 2 ? 0600 : 0644), 0);
        if (i % 1000 == 999) {
            EXPECT_EQ(idle(), -1) << "not read at once after its gap";
        }
    }
    uint64_t misses = status_cache_misses();
    expect_same(through_cache(page()), from_disk(page()), "after the burst");
    EXPECT_EQ(status_cache_misses(), misses) << "forgotten: the queue overflowed";

    write_file(page(), "changed while idle");
    EXPECT_EQ(idle(), -1);
    expect_same(through_cache(page()), from_disk(page()), "changed while idle");
    EXPECT_EQ(status_cache_misses(), misses + 1);
    keep(page());

    ASSERT_EQ(::chmod(beside[0].c_str(), 0600), 0);
    EXPECT_EQ(idle(), -1);
    ASSERT_EQ(::chmod(page().c_str(), 0600), 0);
    EXPECT_GT(queue_signal_idle(now_ms + 1), 0) << "read again before its gap";
    misses = status_cache_misses();
    expect_same(through_cache(page()), from_disk(page()), "changed within the gap");
    EXPECT_EQ(status_cache_misses(), misses + 1);
    EXPECT_EQ(queue_signal_idle(now_ms + QUEUE_IDLE_GAP_MS), -1);
}

// A directory watched ahead (a served root, before the first request) carries every watch
// the first status kept below it needs but the file's own; a change of it is still seen.
TEST_F(StatusCache, ADirectoryWatchedAheadServesTheFirstKeep) {
    for (const std::string& root : {sub(), sub() + "/"}) {
        SCOPED_TRACE(root);
        status_cache_clear();
        status_cache_watch_directory(root.c_str());
        int ahead = inotify_watches();
        EXPECT_GE(ahead, 3) << "the directory and those above it";
        keep(page());
        EXPECT_EQ(inotify_watches(), ahead + 1) << "watches set again for the first keep";
        ASSERT_EQ(::chmod(sub().c_str(), 0700), 0);
        uint64_t misses = status_cache_misses();
        expect_same(through_cache(page()), from_disk(page()), "after the directory changed");
        EXPECT_EQ(status_cache_misses(), misses + 1);
        ASSERT_EQ(::chmod(sub().c_str(), 0755), 0);
    }
}

// Files changed and kept again, directories replaced and kept again: the watches held stay
// as many as what is kept needs.
TEST_F(StatusCache, WatchesDoNotPileUp) {
    const std::string other = dir.path() + "/other";
    ASSERT_EQ(::mkdir(other.c_str(), 0755), 0);
    write_file(other + "/page.htm", "other");
    keep(page());
    keep(other + "/page.htm");
    int watches = inotify_watches();
    EXPECT_GT(watches, 0);
    for (int i = 0; i < 20; ++i) {
        SCOPED_TRACE(i);
        write_file(page(), "version " + std::to_string(i));
        keep(page());
        // The directories moved away stay, with their files: nothing watches them any more.
        ASSERT_EQ(::rename(sub().c_str(), (dir.path() + "/old" + std::to_string(i)).c_str()), 0);
        ASSERT_EQ(::mkdir(sub().c_str(), 0755), 0);
        write_file(page(), "in a new directory");
        keep(page());
        EXPECT_EQ(inotify_watches(), watches);
    }
    uint64_t misses = status_cache_misses();
    expect_same(through_cache(other + "/page.htm"), from_disk(other + "/page.htm"), "the other file");
    EXPECT_EQ(status_cache_misses(), misses) << "the changes beside forgot it";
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
        {"a relative name with a \"..\" component", "../" + dir.path().substr(dir.path().rfind('/') + 1) + "/sub/page.htm", AHEAD_NS},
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
