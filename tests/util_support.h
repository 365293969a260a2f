/* tests/util_support.h - fixtures every test program may share, of the util layer only:
 * temporary directories (one may be the current directory), whole-file writes and reads,
 * local times and file stamps, the heap bytes-in-use check, a fake clock, a time zone put
 * back, open descriptors. All inline, so a program links only what it calls. Each helper
 * undoes what it made or changed when it goes; only the fake clock's reading is shared. */
#pragma once
#include <dirent.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "util/dates.h"
#include "util/memory.h"

// ---- Heap bytes in use ------------------------------------------------------------------

// The heap bytes in use at a mark (made at construction and again by mark()).
class HeapMark {
public:
    HeapMark() : start_(heap_bytes_in_use()) {}
    void mark() { start_ = heap_bytes_in_use(); }
    uint32_t start() const { return start_; }
    // Clears any planned allocation failure, then fails the test unless the bytes in
    // use are back at the mark.
    void expect_back() const {
        heap_fail_clear();
        EXPECT_EQ(heap_bytes_in_use(), start_) << "heap bytes in use are not back at the start";
    }

private:
    uint32_t start_;
};

// A fixture whose every test ends with the heap bytes in use back where it started.
class HeapTest : public ::testing::Test {
protected:
    void SetUp() override { heap_.mark(); }
    void TearDown() override { heap_.expect_back(); }
    HeapMark heap_;
};

// ---- Temporary directories --------------------------------------------------------------

// A fresh directory /tmp/orvane-<tag>-XXXXXX, removed with all it holds when it goes.
class TempDir {
public:
    explicit TempDir(const char* tag) {
        std::string pattern = std::string("/tmp/orvane-") + tag + "-XXXXXX";
        if (mkdtemp(pattern.data())) path_ = pattern;
    }
    ~TempDir() {
        if (path_.empty()) return;
        std::error_code error;
        std::filesystem::remove_all(path_, error);
        EXPECT_FALSE(error) << "cannot remove " << path_ << ": " << error.message();
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    // Whether the directory was made (check it with ASSERT_TRUE in SetUp).
    bool ok() const { return !path_.empty(); }
    const std::string& path() const { return path_; }
    // The path of `name` inside the directory.
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// A temporary directory that is the current directory while it lives; the directory
// that was current before is current again when it goes.
class TempWorkDir : public TempDir {
public:
    explicit TempWorkDir(const char* tag) : TempDir(tag) {
        char cwd[4096];
        if (!TempDir::ok() || !getcwd(cwd, sizeof cwd)) return;
        previous_ = cwd;
        if (chdir(path().c_str()) == 0 && getcwd(cwd, sizeof cwd)) here_ = cwd;
    }
    ~TempWorkDir() {
        if (!previous_.empty()) {
            EXPECT_EQ(chdir(previous_.c_str()), 0) << previous_;
        }
    }
    // Whether the directory was made and entered.
    bool ok() const { return !here_.empty(); }
    // The directory as getcwd spells it (the path with every link resolved).
    const std::string& here() const { return here_; }

private:
    std::string previous_;
    std::string here_;
};

// ---- Files ------------------------------------------------------------------------------

// Writes `text` as the whole content of the file `name`; a test failure when it cannot.
inline void write_file(const std::string& name, const std::string& text) {
    std::FILE* f = std::fopen(name.c_str(), "wb");
    ASSERT_NE(f, nullptr) << "cannot write " << name;
    EXPECT_EQ(std::fwrite(text.data(), 1, text.size(), f), text.size()) << name;
    EXPECT_EQ(std::fclose(f), 0) << name;
}

// The whole content of the file `name`; "<missing>" when it cannot be opened.
inline std::string read_file(const std::string& name) {
    std::FILE* f = std::fopen(name.c_str(), "rb");
    if (!f) return "<missing>";
    std::string content;
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) content.append(buffer, n);
    std::fclose(f);
    return content;
}

// Whether `name` exists (any kind of file).
inline bool file_exists(const std::string& name) {
    struct stat status;
    return stat(name.c_str(), &status) == 0;
}

// The calendar time of a local date and time (summer time as the zone has it then).
inline std::time_t local_time(int year, int month, int day, int hour, int minute, int second) {
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    tm.tm_isdst = -1;
    return std::mktime(&tm);
}

// Sets the access and modification stamps of `name` to `when`; a test failure when it cannot.
inline void set_file_time(const std::string& name, std::time_t when) {
    struct timeval times[2] = {{when, 0}, {when, 0}};
    EXPECT_EQ(utimes(name.c_str(), times), 0) << name;
}

// How many descriptors the process has open (the entries of /proc/self/fd; -1 when it
// cannot be read). Compare two counts: the count includes the one used to read it.
inline int open_descriptors() {
    int count = 0;
    DIR* d = opendir("/proc/self/fd");
    if (!d) return -1;
    while (readdir(d)) ++count;
    closedir(d);
    return count;
}

// The text, or "(null)" for a null pointer (for comparing fields that may be null).
inline std::string text_of(const char* s) { return s ? s : "(null)"; }

// The texts of a null-ended array of texts.
inline std::vector<std::string> strings_of(char** array) {
    std::vector<std::string> out;
    for (char** p = array; *p; ++p) out.emplace_back(*p);
    return out;
}

// ---- Clock and time zone ----------------------------------------------------------------

// What fake_clock answers.
inline std::time_t fake_clock_now = 0;
// A clock for date_clock_set.
inline std::time_t fake_clock() { return fake_clock_now; }
// Makes the date functions read `now` as the time, until date_clock_set(nullptr).
inline void fake_clock_at(std::time_t now) {
    fake_clock_now = now;
    date_clock_set(fake_clock);
}

// A nanosecond wall clock running `shifted_clock_offset_ns` ahead of the real one, for the
// caches' clock hooks (a file made by a test looks settled once the clock is moved ahead).
inline int64_t shifted_clock_offset_ns = 0;
inline int64_t shifted_clock() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec + shifted_clock_offset_ns;
}

// The watches this process's notification queues hold, as the kernel counts them.
inline int inotify_watches() {
    int count = 0;
    for (int fd = 0; fd < 1024; ++fd) {
        char link[64];
        char target[64];
        std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        ssize_t n = readlink(link, target, sizeof target - 1);
        if (n <= 0) continue;
        target[n] = '\0';
        if (std::strcmp(target, "anon_inode:inotify") != 0) continue;
        std::snprintf(link, sizeof link, "/proc/self/fdinfo/%d", fd);
        std::FILE* f = std::fopen(link, "r");
        if (!f) continue;
        char line[512];
        while (std::fgets(line, sizeof line, f))
            if (std::strncmp(line, "inotify wd:", 11) == 0) ++count;
        std::fclose(f);
    }
    return count;
}

// Sets the time zone (TZ) while it lives; the zone before, or none, is back when it goes.
class TimeZone {
public:
    explicit TimeZone(const char* tz) {
        if (const char* before = std::getenv("TZ")) {
            had_ = true;
            before_ = before;
        }
        set(tz);
    }
    ~TimeZone() {
        if (had_)
            setenv("TZ", before_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    TimeZone(const TimeZone&) = delete;
    TimeZone& operator=(const TimeZone&) = delete;
    // Changes the zone; the destructor still puts back the one from before construction.
    static void set(const char* tz) {
        setenv("TZ", tz, 1);
        tzset();
    }

private:
    bool had_ = false;
    std::string before_;
};
