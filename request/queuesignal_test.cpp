#include "request/queuesignal.h"

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <string>

#include "tests/util_support.h"

namespace {

// A notification queue watching one directory.
struct watched_queue {
    explicit watched_queue(const std::string& path)
        : descriptor(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)),
          watch(::inotify_add_watch(descriptor, path.c_str(), IN_CREATE | IN_DELETE)) {}
    ~watched_queue() {
        queue_signal_release(descriptor);
        ::close(descriptor);
    }
    // Empties the queue; whether it held anything.
    bool drain() const {
        char buffer[4096];
        bool held = false;
        while (::read(descriptor, buffer, sizeof buffer) > 0) held = true;
        return held;
    }
    int descriptor;
    int watch;
};

}  // namespace

// A change under either of two armed queues is counted before the call that made it
// returns, once for each owner: each then reads its queue once and sees nothing more.
TEST(QueueSignal, EachOwnerIsToldOfAChangeOnceBeforeTheChangeReturns) {
    TempDir one{"queuesignal-1"};
    TempDir two{"queuesignal-2"};
    watched_queue first(one.path());
    watched_queue second(two.path());
    ASSERT_GE(first.watch, 0);
    ASSERT_GE(second.watch, 0);
    uint32_t first_seen = 0;
    uint32_t second_seen = 0;
    ASSERT_TRUE(queue_signal_arm(first.descriptor, &first_seen));
    ASSERT_TRUE(queue_signal_arm(second.descriptor, &second_seen));
    EXPECT_FALSE(queue_signal_came(first.descriptor, &first_seen));
    EXPECT_FALSE(queue_signal_came(second.descriptor, &second_seen));
    for (const watched_queue* changed : {&first, &second}) {
        const std::string name = (changed == &first ? one.path() : two.path()) + "/made";
        SCOPED_TRACE(name);
        for (int removed = 0; removed < 2; ++removed) {
            if (removed) {
                ASSERT_EQ(::unlink(name.c_str()), 0);
            } else {
                write_file(name, "x");
            }
            EXPECT_TRUE(queue_signal_came(first.descriptor, &first_seen));
            EXPECT_FALSE(queue_signal_came(first.descriptor, &first_seen));
            EXPECT_TRUE(queue_signal_came(second.descriptor, &second_seen));
            EXPECT_FALSE(queue_signal_came(second.descriptor, &second_seen));
            EXPECT_TRUE(changed->drain());
            EXPECT_FALSE((changed == &first ? second : first).drain());
        }
    }
}

// Changes made while the owner does not look raise one signal (the server is woken once,
// however busy the directory); once the owner took it, the next change signals again, and
// so does one made between the take and the read that follows it.
TEST(QueueSignal, ChangesUntilTheOwnerLooksSignalOnce) {
    TempDir one{"queuesignal-burst"};
    watched_queue queue(one.path());
    ASSERT_GE(queue.watch, 0);
    uint32_t seen = 0;
    ASSERT_TRUE(queue_signal_arm(queue.descriptor, &seen));
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        uint32_t before = seen;
        for (int i = 0; i < 50; ++i) write_file(one / ("f" + std::to_string(round * 50 + i)), "x");
        ASSERT_TRUE(queue_signal_came(queue.descriptor, &seen));
        EXPECT_EQ(seen - before, 1u) << "signals for one burst";
        write_file(one / ("between" + std::to_string(round)), "x");  // before the owner reads
        EXPECT_TRUE(queue.drain());
        EXPECT_TRUE(queue_signal_came(queue.descriptor, &seen)) << "the change before the read";
        EXPECT_FALSE(queue.drain());
        EXPECT_FALSE(queue_signal_came(queue.descriptor, &seen));
    }
}

// A descriptor that cannot be armed says so, and its owner falls back to reading.
TEST(QueueSignal, ADescriptorThatCannotBeArmedIsRefused) {
    uint32_t seen = 0;
    EXPECT_FALSE(queue_signal_arm(-1, &seen));
    int closed = ::inotify_init1(IN_CLOEXEC);
    ASSERT_GE(closed, 0);
    ::close(closed);
    EXPECT_FALSE(queue_signal_arm(closed, &seen));
}

// Absolute and relative paths, the file system's root and the working directory: what lies
// inside what, and the path of a name in a directory.
TEST(QueuePaths, InsideAndChild) {
    struct Inside {
        const char* path;
        const char* directory;
        bool inside;
    };
    const Inside insides[] = {
        {"/a", "/", true},         {"/", "/", false},         {"a", "/", false},
        {"/a/b", "/a", true},      {"/a", "/a", false},       {"/ab", "/a", false},
        {"/a/b/c", "/a", true},    {"/b/a", "/a", false},     {"a/b", "a", true},
        {"a", ".", true},          {"a/b", ".", true},        {".", ".", false},
        {"/a", ".", false},        {"ab/c", "a", false},
    };
    for (const Inside& c : insides) {
        EXPECT_EQ(path_inside(c.path, c.directory), c.inside) << c.path << " in " << c.directory;
        EXPECT_EQ(path_at_or_inside(c.path, c.directory), c.inside || std::string(c.path) == c.directory) << c.path;
    }
    struct Child {
        const char* directory;
        const char* name;
        const char* path;
    };
    const Child children[] = {{"/", "a", "/a"}, {".", "a", "a"}, {"/a", "b", "/a/b"}, {"a/b", "c", "a/b/c"}};
    for (const Child& c : children) {
        char out[16];
        std::size_t length = path_child(c.directory, c.name, out, sizeof out);
        EXPECT_EQ(std::string(out, length), c.path);
    }
    char small[6];
    EXPECT_EQ(path_child("/abc", "d", small, sizeof small), 0u);  // "/abc/d" and its zero byte
    EXPECT_EQ(path_child("/abc", "", small, sizeof small), 5u);
}
