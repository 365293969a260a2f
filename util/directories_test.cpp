// Directory reading: entries and attributes, list order for every key, memory shortage.
#include "util/directories.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "tests/util_support.h"
#include "util/memory.h"
#include "util/trace.h"

namespace {

// A directory of the test's own (not the current one); each test ends with every heap
// byte returned and no descriptor left open.
class DirectoriesTest : public ::testing::Test {
protected:
    // The baselines are taken once the test directory exists, so what its construction used is not
    // charged to the test.
    void SetUp() override {
        ASSERT_TRUE(dir_.ok());
        heap_.mark();
        fds_ = open_descriptors();
    }
    // Runs while dir_ is still alive, so a test has to free its lists and end its searches before
    // it returns; the descriptor count must match the baseline exactly.
    void TearDown() override {
        heap_.expect_back();
        EXPECT_EQ(open_descriptors(), fds_);
    }
    std::string path(const std::string& name) const { return dir_ / name; }
    // The order matters: content goes in before chmod, since mode 0444 would stop an ordinary user
    // from writing, and the time is set last because writing changes it. A `when` of 0 leaves the
    // time of creation.
    void file(const std::string& name, std::size_t size, std::time_t when = 0, mode_t mode = 0644) const {
        write_file(path(name), std::string(size, 'x'));
        chmod(path(name).c_str(), mode);
        if (when) set_file_time(path(name), when);
    }
    void folder(const std::string& name, std::time_t when = 0) const {
        ASSERT_EQ(mkdir(path(name).c_str(), 0755), 0);
        if (when) set_file_time(path(name), when);
    }
    static std::vector<std::string> names(list_node* list) {
        std::vector<std::string> out;
        // The list is a ring that ends at its own head, so the loop stops before the head could be
        // cast to dir_node. Names are copied out, which lets the caller free the list before
        // comparing.
        for (list_node* n = list->next; n != list; n = n->next) out.emplace_back(reinterpret_cast<dir_node*>(n)->entry.name);
        return out;
    }
    // Reads the directory without dir_open, as an independent order to compare with. It holds only
    // while nothing is added or removed between the two readings.
    std::vector<std::string> system_order() const {
        std::vector<std::string> out;
        DIR* d = opendir(dir_.path().c_str());
        while (const dirent* e = readdir(d))
            if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, "..")) out.emplace_back(e->d_name);
        closedir(d);
        return out;
    }

    TempDir dir_{"dirs"};
    HeapMark heap_;
    int fds_ = 0;
};

TEST_F(DirectoriesTest, EntriesAndAttributes) {
    file("plain.txt", 10);
    file(".hidden", 5);
    file("locked", 1, 0, 0444);
    folder("Sub");
    symlink("nowhere", path("dangling").c_str());  // its status cannot be read: passed over

    struct Expect {
        // A negative size is not compared: the -2 of Sub stands for a directory size that depends
        // on the file system.
        int32_t size;
        uint8_t attributes;
        bool directory;
    };
    const std::map<std::string, Expect> expected = {
        {"plain.txt", {10, 0, false}},
        {".hidden", {5, DIR_ATTR_HIDDEN, false}},
        {"locked", {1, DIR_ATTR_READ_ONLY, false}},
        {"Sub", {-2, DIR_ATTR_DIRECTORY, true}},
    };
    std::map<std::string, int> seen;
    dir_entry e;
    // The directory is passed with a trailing "/" while e.path is expected without it. dir_open
    // already fills in the first entry, so the body runs before the first dir_next.
    for (bool more = dir_open(&e, (dir_.path() + "/").c_str()); more; more = dir_next(&e)) {
        SCOPED_TRACE(e.name);
        ++seen[e.name];
        auto it = expected.find(e.name);
        // A name outside the table, such as "." or the dangling link, ends the test here.
        ASSERT_NE(it, expected.end());
        EXPECT_STREQ(e.path, dir_.path().c_str());
        EXPECT_FALSE(e.owned);
        if (it->second.size >= 0) {
            EXPECT_EQ(e.size, it->second.size);
        }
        EXPECT_EQ(e.attributes, it->second.attributes);
        EXPECT_EQ((e.mode & S_IFMT) == S_IFDIR, it->second.directory);
        EXPECT_GE(e.links, it->second.directory ? 2 : 1);
        EXPECT_STREQ(e.owner, user_name_of(getuid()));
        EXPECT_STREQ(e.group, group_name_of(getgid()));
        EXPECT_GT(e.modified, 0);
    }
    EXPECT_EQ(seen.size(), expected.size());
    for (const auto& [name, count] : seen) EXPECT_EQ(count, 1) << name;
    // The search already ended with the loop, and closing once more must still return true.
    EXPECT_TRUE(dir_close(&e));

    // The list carries the same facts in owned copies.
    list_node* list = dir_load(dir_.path().c_str(), "n");
    ASSERT_NE(list, nullptr);
    // Sub leads as a directory; among the files '.' sorts before the letters.
    EXPECT_EQ(names(list), (std::vector<std::string>{"Sub", ".hidden", "locked", "plain.txt"}));
    for (list_node* n = list->next; n != list; n = n->next) {
        auto* node = reinterpret_cast<dir_node*>(n);
        EXPECT_TRUE(node->entry.owned);
        EXPECT_EQ(node->entry.search, nullptr);
        EXPECT_STREQ(node->entry.path, dir_.path().c_str());
        // Pointers are compared here, not text: equal text at another address shows that the node
        // holds its own copy and not the shared path buffer.
        EXPECT_NE(node->entry.path, e.path);
        EXPECT_EQ(node->is_directory, std::string(node->entry.name) == "Sub" ? 1 : 0);
    }
    EXPECT_TRUE(dir_free(list));
}

TEST_F(DirectoriesTest, EmptyMissingAndEarlyClose) {
    dir_entry e;
    EXPECT_FALSE(dir_open(&e, dir_.path().c_str()));
    list_node* list = dir_load(dir_.path().c_str(), "n");
    ASSERT_NE(list, nullptr);
    EXPECT_TRUE(list_empty(list));
    dir_free(list);

    EXPECT_FALSE(dir_open(&e, path("missing").c_str()));
    list = dir_load(path("missing").c_str(), nullptr);
    // A missing directory gives the same result as an empty one, a head without nodes, so a caller
    // cannot tell the two apart from the list.
    ASSERT_NE(list, nullptr);
    EXPECT_TRUE(list_empty(list));
    dir_free(list);
    EXPECT_TRUE(dir_free(nullptr));

    // Closing before the end releases the open search (the fixture counts descriptors).
    file("one", 1);
    file("two", 2);
    ASSERT_TRUE(dir_open(&e, dir_.path().c_str()));
    EXPECT_NE(e.search, nullptr);
    dir_close(&e);
    EXPECT_EQ(e.search, nullptr);

    // The current directory when no name is given.
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    // The working directory belongs to the whole process, so it is saved first and set back at the
    // end for whatever runs next.
    ASSERT_EQ(chdir(dir_.path().c_str()), 0);
    list = dir_load(nullptr, "n");
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(names(list), (std::vector<std::string>{"one", "two"}));
    dir_free(list);
    list = dir_load("", "N");
    EXPECT_EQ(names(list), (std::vector<std::string>{"two", "one"}));
    dir_free(list);
    ASSERT_EQ(chdir(cwd), 0);
}

TEST_F(DirectoriesTest, SortKeys) {
    // By time the directories run a (2017), zdir (2018), Adir (2019), which differs from their
    // name order, so the t cases cannot pass by sorting on names.
    folder("zdir", local_time(2018, 5, 1, 12, 0, 0));
    folder("Adir", local_time(2019, 5, 1, 12, 0, 0));
    folder("a");  // a directory named like the file a.TXT
    file("b.txt", 10, local_time(2020, 1, 1, 10, 0, 30));
    file("a.TXT", 20, local_time(2020, 1, 1, 10, 0, 10));  // same minute as b.txt
    file("README", 10, local_time(2019, 12, 31, 23, 59, 0));
    file("c.htm", 5, local_time(2020, 1, 2, 0, 0, 0));
    set_file_time(path("a"), local_time(2017, 1, 1, 0, 0, 0));

    struct Case {
        const char* keys;
        std::vector<std::string> order;
    };
    // In "sn", c.htm (5) comes first, b.txt and README tie at 10 and go by name, and a.TXT (20) is
    // last. In "Tn" and "TN" the two files of the same minute tie, and only the second key swaps
    // them. README has no extension, so the x cases place it by name.
    const Case cases[] = {
        {"n", {"a", "Adir", "zdir", "a.TXT", "b.txt", "c.htm", "README"}},
        {"N", {"zdir", "Adir", "a", "README", "c.htm", "b.txt", "a.TXT"}},
        {"?n!", {"a", "Adir", "zdir", "a.TXT", "b.txt", "c.htm", "README"}},
        {"sn", {"a", "Adir", "zdir", "c.htm", "b.txt", "README", "a.TXT"}},
        {"Sn", {"a", "Adir", "zdir", "a.TXT", "b.txt", "README", "c.htm"}},
        {"tn", {"a", "zdir", "Adir", "README", "a.TXT", "b.txt", "c.htm"}},
        {"Tn", {"Adir", "zdir", "a", "c.htm", "a.TXT", "b.txt", "README"}},
        {"TN", {"Adir", "zdir", "a", "c.htm", "b.txt", "a.TXT", "README"}},
        {"xn", {"a", "Adir", "zdir", "c.htm", "a.TXT", "b.txt", "README"}},
        {"Xn", {"a", "Adir", "zdir", "a.TXT", "b.txt", "c.htm", "README"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.keys);
        list_node* list = dir_load(dir_.path().c_str(), c.keys);
        ASSERT_NE(list, nullptr);
        EXPECT_EQ(names(list), c.order);
        dir_free(list);
    }

    // Without keys the system's order stays; with an empty key string only directories move.
    list_node* list = dir_load(dir_.path().c_str(), nullptr);
    EXPECT_EQ(names(list), system_order());
    dir_free(list);
    list = dir_load(dir_.path().c_str(), "");
    std::vector<std::string> got = names(list);
    dir_free(list);
    ASSERT_EQ(got.size(), 7u);
    // Checks only that the three directories fill places 0 to 2; their order among themselves is
    // left open.
    for (std::size_t i = 0; i < got.size(); ++i) {
        bool is_dir = got[i] == "a" || got[i] == "Adir" || got[i] == "zdir";
        EXPECT_EQ(is_dir, i < 3) << got[i];
    }
}

TEST_F(DirectoriesTest, EqualKeysKeepOrder) {
    file("second", 7);
    file("first", 7);
    const std::vector<std::string> system = system_order();
    // Both files have 7 bytes, so the single key ties and the system's order must survive the
    // sort.
    list_node* list = dir_load(dir_.path().c_str(), "s");
    EXPECT_EQ(names(list), system);
    dir_free(list);
    list = dir_load(dir_.path().c_str(), "sn");
    EXPECT_EQ(names(list), (std::vector<std::string>{"first", "second"}));
    dir_free(list);
    list = dir_load(dir_.path().c_str(), "x");  // no extensions: the key compares nothing
    EXPECT_EQ(names(list), system);
    dir_free(list);
}

TEST_F(DirectoriesTest, MemoryShort) {
    for (const char* name : {"d1", "d2"}) folder(name);
    for (const char* name : {"f1", "f2", "f3", "f4"}) file(name, 3);
    const std::vector<std::string> all = {"d1", "d2", "f1", "f2", "f3", "f4"};
    // Each round lets more allocations succeed, starting from none, until a round returns all six
    // entries.
    for (uint32_t n = 0;; ++n) {
        SCOPED_TRACE(n);
        uint32_t before = heap_bytes_in_use();
        heap_fail_after(n);
        list_node* list = dir_load(dir_.path().c_str(), "n");
        // Cleared before any result is looked at, so the failure setting cannot leak into the
        // checks or the next round.
        heap_fail_clear();
        if (!list) {
            EXPECT_EQ(n, 0u);
            EXPECT_EQ(heap_bytes_in_use(), before);
            continue;
        }
        std::vector<std::string> got = names(list);
        dir_free(list);
        EXPECT_EQ(heap_bytes_in_use(), before);
        // What is there is whole and in order.
        std::vector<std::string> expected;
        // Filtering the sorted full list by what was found gives the only acceptable answer: with
        // d2 and f1 found, "d2", "f1" passes, while a swapped or repeated name fails.
        for (const std::string& name : all)
            if (std::find(got.begin(), got.end(), name) != got.end()) expected.push_back(name);
        EXPECT_EQ(got, expected);
        if (got.size() == all.size()) break;
        // Bounds the loop in case the full list is never reached.
        ASSERT_LT(n, 100u);
    }
    // Failing single allocations drop only the entry concerned.
    for (uint32_t n = 1; n <= 4; ++n) {
        heap_fail_once(n);
        list_node* list = dir_load(dir_.path().c_str(), "n");
        ASSERT_NE(list, nullptr);
        EXPECT_EQ(names(list).size(), all.size() - 1) << n;
        dir_free(list);
    }
}

}  // namespace
