#include "request/dirnames.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "tests/util_support.h"

namespace {

std::string joined(std::vector<std::string> names) {
    std::sort(names.begin(), names.end());
    std::string text;
    for (const std::string& name : names) text += (text.empty() ? "" : " ") + name;
    return text;
}

// The names of `directory` as a lookup of a file in it gives them ("<none>" when it proves
// missing, "<unknown>" when they are not at hand).
std::string names_in(const std::string& directory) {
    dir_names names = names_of_directory((directory + "/x").c_str());
    if (names.state == listing::none) return "<none>";
    if (names.state != listing::names) return "<unknown>";
    std::vector<std::string> list;
    for (std::size_t i = 0; i < names.dir->count; ++i) {
        std::string name(names.dir->name(i));
        if (name != "." && name != "..") list.push_back(name);
    }
    return joined(list);
}

// The names of `directory` on disk, the same way.
std::string names_on_disk(const std::string& directory) {
    DIR* dir = ::opendir(directory.c_str());
    if (!dir) return "<none>";
    std::vector<std::string> list;
    while (const dirent* entry = ::readdir(dir)) {
        std::string name = entry->d_name;
        if (name != "." && name != "..") list.push_back(name);
    }
    ::closedir(dir);
    return joined(list);
}

// The notification queue announcing its events by signal (true) or read at each lookup.
class DirNames : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.ok());
        dirnames_set_clock([] { return std::time(nullptr) + 60; });  // every directory kept from its first read
        dirnames_use_signal(GetParam());
    }
    void TearDown() override {
        dirnames_use_signal(true);
        dirnames_set_clock(nullptr);
    }

    // A fresh tree: root/a and root/b with a file each, root/c missing, with time stamps of
    // their own in the past (a change now cannot fall within the tick of the names kept).
    void make_tree() {
        (void)std::system(("rm -rf '" + root() + "' '" + root() + "-x'").c_str());
        for (const std::string& d : {root(), a(), b()}) ASSERT_EQ(::mkdir(d.c_str(), 0755), 0);
        write_file(a() + "/one", "1");
        write_file(b() + "/one", "1");
        for (const std::string& d : {a(), b(), root()}) {
            timespec times[2] = {{1000000 + stamps, 0}, {1000000 + stamps, 0}};
            ++stamps;
            ASSERT_EQ(::utimensat(AT_FDCWD, d.c_str(), times, 0), 0);
        }
    }
    std::string root() const { return dir.path() + "/root"; }
    std::string a() const { return root() + "/a"; }
    std::string b() const { return root() + "/b"; }
    std::string c() const { return root() + "/c"; }

    TempDir dir{"dirnames"};
    int stamps = 0;
};
INSTANTIATE_TEST_SUITE_P(Queue, DirNames, ::testing::Bool(), [](const ::testing::TestParamInfo<bool>& info) {
    return info.param ? "ToldBySignal" : "ReadEachTime";
});

}  // namespace

// A change drops the kept names of the directories whose path goes through it, and only
// those: they are read again and give what is on disk; the others answer from memory.
TEST_P(DirNames, AChangeDropsOnlyWhatGoesThroughIt) {
    struct Case {
        const char* what;
        std::function<void()> change;
        bool read_again[3];  // a, b, c (c is missing until made)
    };
    const Case cases[] = {
        {"a name made in a", [&] { write_file(a() + "/new", "n"); }, {true, false, false}},
        {"a name removed from b", [&] { ASSERT_EQ(::unlink((b() + "/one").c_str()), 0); }, {false, true, false}},
        {"a name renamed in a",
         [&] { ASSERT_EQ(::rename((a() + "/one").c_str(), (a() + "/two").c_str()), 0); }, {true, false, false}},
        {"a name moved from a into b",
         [&] { ASSERT_EQ(::rename((a() + "/one").c_str(), (b() + "/from-a").c_str()), 0); }, {true, true, false}},
        {"a file in a rewritten", [&] { write_file(a() + "/one", "changed"); }, {false, false, false}},
        {"a's mode changed", [&] { ASSERT_EQ(::chmod(a().c_str(), 0700), 0); }, {true, false, false}},
        {"a replaced by another directory",
         [&] {
             ASSERT_EQ(::rename(a().c_str(), (root() + "/a-old").c_str()), 0);
             ASSERT_EQ(::mkdir(a().c_str(), 0755), 0);
             write_file(a() + "/other", "o");
         },
         {true, false, false}},
        {"c made", [&] {
             ASSERT_EQ(::mkdir(c().c_str(), 0755), 0);
             write_file(c() + "/made", "m");
         },
         {false, false, true}},
        {"names made and removed beside a and b",
         [&] {
             write_file(root() + "/beside", "x");
             ASSERT_EQ(::rename((root() + "/beside").c_str(), (root() + "/moved").c_str()), 0);
             ASSERT_EQ(::unlink((root() + "/moved").c_str()), 0);
         },
         {false, false, false}},
        {"the directory above all replaced by another",
         [&] {
             ASSERT_EQ(::rename(root().c_str(), (root() + "-x").c_str()), 0);
             for (const std::string& d : {root(), a(), b(), c()}) ASSERT_EQ(::mkdir(d.c_str(), 0755), 0);
             write_file(a() + "/else", "e");
         },
         {true, true, true}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        make_tree();
        const std::string dirs[3] = {a(), b(), c()};
        for (const std::string& d : dirs) EXPECT_EQ(names_in(d), names_on_disk(d)) << d;
        uint64_t reads = dirnames_reads();
        for (const std::string& d : dirs) EXPECT_EQ(names_in(d), names_on_disk(d)) << d;
        ASSERT_EQ(dirnames_reads(), reads) << "not kept";
        if (GetParam()) {
            EXPECT_TRUE(dirnames_by_signal());
        }
        k.change();
        for (int i = 0; i < 3; ++i) {
            SCOPED_TRACE(dirs[i]);
            reads = dirnames_reads();
            EXPECT_EQ(names_in(dirs[i]), names_on_disk(dirs[i]));
            EXPECT_EQ(dirnames_reads(), reads + (k.read_again[i] ? 1 : 0));
        }
    }
    (void)std::system(("rm -rf '" + root() + "-x'").c_str());
}

// A kept directory removed is forgotten by its own removal: nothing above it tells of a
// directory made again in its place.
TEST_P(DirNames, AKeptEmptyDirectoryRemovedAndMadeAgainIsReadAgain) {
    make_tree();
    ASSERT_EQ(::unlink((a() + "/one").c_str()), 0);
    EXPECT_EQ(names_in(a()), "");
    uint64_t reads = dirnames_reads();
    EXPECT_EQ(names_in(a()), "");
    ASSERT_EQ(dirnames_reads(), reads) << "not kept";
    ASSERT_EQ(::rmdir(a().c_str()), 0);
    ASSERT_EQ(::mkdir(a().c_str(), 0755), 0);
    write_file(a() + "/new", "n");
    EXPECT_EQ(names_in(a()), "new");
}

// A directory changed just now is kept while watched (its time stamps could not tell a change
// within their tick, the queue does); a name made in it within that tick is seen.
TEST_P(DirNames, AFreshDirectoryIsKeptOnlyWhileWatched) {
    dirnames_set_clock(nullptr);
    const std::string fresh = dir.path() + "/fresh";
    ASSERT_EQ(::mkdir(fresh.c_str(), 0755), 0);
    write_file(fresh + "/a", "a");
    EXPECT_EQ(names_in(fresh), "a");
    uint64_t reads = dirnames_reads();
    EXPECT_EQ(names_in(fresh), "a");
    EXPECT_EQ(dirnames_reads(), reads) << "not kept";
    write_file(fresh + "/b", "b");
    EXPECT_EQ(names_in(fresh), "a b");
    write_file(fresh + "/c", "c");
    EXPECT_EQ(names_in(fresh), "a b c");
    // Not watched: read at every lookup.
    dirnames_set_watching(false);
    for (int i = 0; i < 2; ++i) {
        reads = dirnames_reads();
        EXPECT_EQ(names_in(fresh), "a b c");
        EXPECT_EQ(dirnames_reads(), reads + 1);
    }
    write_file(fresh + "/d", "d");
    EXPECT_EQ(names_in(fresh), "a b c d");
    dirnames_set_watching(true);
}

// Lost events (more than the queue holds came unread) drop every kept name, those whose
// change was lost too; what is kept anew is watched as before.
TEST_P(DirNames, LostEventsDropEveryName) {
    long limit = 0;
    if (std::FILE* f = std::fopen("/proc/sys/fs/inotify/max_queued_events", "r")) {
        if (std::fscanf(f, "%ld", &limit) != 1) limit = 0;
        std::fclose(f);
    }
    if (limit <= 0 || limit > 200000) GTEST_SKIP() << "queue limit " << limit;
    make_tree();
    write_file(a() + "/two", "2");
    EXPECT_EQ(names_in(a()), "one two");
    EXPECT_EQ(names_in(b()), "one");
    // Alternating, so that the queue does not fold them into one.
    const std::string files[2] = {a() + "/one", a() + "/two"};
    for (long i = 0; i <= limit; ++i) ASSERT_EQ(::chmod(files[i % 2].c_str(), i % 4 < 2 ? 0600 : 0644), 0);
    write_file(a() + "/lost", "l");
    ASSERT_EQ(::rename(b().c_str(), (root() + "/b-old").c_str()), 0);
    ASSERT_EQ(::mkdir(b().c_str(), 0755), 0);
    EXPECT_EQ(names_in(a()), "lost one two");
    EXPECT_EQ(names_in(b()), "");
    write_file(b() + "/after", "a");
    EXPECT_EQ(names_in(b()), "after");
}

// Directories replaced again and again, their names kept anew each time: the watches held
// stay as many as the names kept need.
TEST_P(DirNames, WatchesDoNotPileUp) {
    make_tree();
    EXPECT_EQ(names_in(a()), "one");
    EXPECT_EQ(names_in(b()), "one");
    int watches = inotify_watches();
    EXPECT_GT(watches, 0);
    for (int i = 0; i < 20; ++i) {
        SCOPED_TRACE(i);
        // The directories moved away stay, with their files: nothing watches them any more.
        ASSERT_EQ(::rename(a().c_str(), (root() + "/old" + std::to_string(i)).c_str()), 0);
        ASSERT_EQ(::mkdir(a().c_str(), 0755), 0);
        write_file(a() + "/v" + std::to_string(i), "v");
        EXPECT_EQ(names_in(a()), "v" + std::to_string(i));
        EXPECT_EQ(inotify_watches(), watches);
    }
    uint64_t reads = dirnames_reads();
    EXPECT_EQ(names_in(b()), "one");
    EXPECT_EQ(dirnames_reads(), reads) << "the changes beside dropped b";
}
