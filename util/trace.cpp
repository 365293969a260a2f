// Trace output and process identity.
#include "util/trace.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdarg>

#include "util/dates.h"
#include "util/files.h"

namespace {

// The switch and the stream are independent: a file may stay open while the switch is off, and
// trace() looks at the switch first.
bool trace_switch = false;
std::FILE* trace_stream = nullptr;

}  // namespace

void trace_on() { trace_switch = true; }
void trace_off() { trace_switch = false; }
bool trace_enabled() { return trace_switch; }
std::FILE* trace_file() { return trace_stream; }

// The old stream is closed before the new one is opened, so the same file can be reopened with its
// lines already written out. When opening fails the old file does not come back, and lines go to
// standard output.
std::FILE* trace_set_file(const char* name, char mode) {
    if (trace_stream) {
        std::fclose(trace_stream);
        trace_stream = nullptr;
    }
    if (name) trace_stream = file_open_mode(name, mode);
    return trace_stream;
}

void trace(const char* format, ...) {
    if (!trace_switch || !format) return;
    std::FILE* stream = trace_stream ? trace_stream : stdout;
    trace_time_stamp(stream);
    std::fputs(": ", stream);
    va_list arguments;
    va_start(arguments, format);
    std::vfprintf(stream, format, arguments);
    va_end(arguments);
    std::fputc('\n', stream);
    // Flushed line by line, so the file can be read while it is still open here.
    std::fflush(stream);
}

void trace_time_stamp(std::FILE* stream) {
    if (!stream) return;
    int32_t date, time;
    do {  // a date and a time of the same day, also at midnight
        date = today_date();
        time = now_time();
    } while (date != today_date());
    // Date 19970309 splits into 1997, 3 and 9; time 8051200 into 8, 5 and 12, its last two digits
    // being dropped.
    std::fprintf(stream, "%2d/%02d/%02d %2d:%02d:%02d", date / 10000, date / 100 % 100, date % 100,
                 time / 1000000, time / 10000 % 100, time / 100 % 100);
}

const char* user_name_of(uint32_t owner_id) { return owner_id == 0 ? "user" : "<none>"; }
const char* group_name_of(uint32_t group_id) { return group_id == 0 ? "group" : "<none>"; }

// A result of 0 does not prove that the process is root: it is also the answer when neither the
// real nor the saved user is 0.
int identity_to_root() {
    if (::geteuid() == 0) return 0;
    uid_t real, effective, saved;
    if (::getresuid(&real, &effective, &saved) != 0) return -1;
    if (real != 0 && saved != 0) return 0;  // root was never had: nothing to regain
    return ::seteuid(0) == 0 ? 0 : -1;
}

// seteuid leaves the real and saved users alone, so a saved root stays available to
// identity_to_root.
int identity_to_user() {
    uid_t real = ::getuid();
    if (real == 0 || ::geteuid() != 0) return 0;
    return ::seteuid(real) == 0 ? 0 : -1;
}

namespace {

// The ids of the names; false when either is null, empty or unknown.
bool identity_lookup(const char* user_name, const char* group_name, uid_t* uid, gid_t* gid) {
    // The outputs count only on true: the user id is already written when the group turns out
    // unknown.
    if (!user_name || !*user_name || !group_name || !*group_name) return false;
    // getpwnam and getgrnam keep their answers in static storage; take the ids at once.
    const passwd* user = ::getpwnam(user_name);
    if (!user) return false;
    *uid = user->pw_uid;
    const group* grp = ::getgrnam(group_name);
    if (!grp) return false;
    *gid = grp->gr_gid;
    return true;
}

}  // namespace

bool identity_has_root() {
    uid_t real, effective, saved;
    if (::getresuid(&real, &effective, &saved) != 0) return ::geteuid() == 0;
    return real == 0 || effective == 0 || saved == 0;
}

// Must run before identity_set, while the effective user is still root. Both changes are tried
// even if the first fails, and either failure gives -1.
int identity_hand_over(const char* path, std::FILE* stream, const char* user_name, const char* group_name) {
    if (::geteuid() != 0) return 0;
    uid_t uid;
    gid_t gid;
    if (!identity_lookup(user_name, group_name, &uid, &gid)) return -1;
    int result = 0;
    if (stream && ::fchown(::fileno(stream), uid, gid) != 0) result = -1;
    if (path && *path && ::chown(path, uid, gid) != 0) result = -1;
    return result;
}

int identity_set(const char* user_name, const char* group_name) {
    uid_t uid;
    gid_t gid;
    if (!identity_lookup(user_name, group_name, &uid, &gid)) return IDENTITY_UNKNOWN;

    // Without effective root nothing can be changed, only confirmed; a root that was set aside has
    // to be regained with identity_to_root first.
    if (::geteuid() != 0) {
        bool already = ::getuid() == uid && ::geteuid() == uid && ::getgid() == gid && ::getegid() == gid;
        return already ? IDENTITY_OK : IDENTITY_REFUSED;
    }
    // Make the real user root too (a set-user-ID start), so that setuid changes all three ids.
    if (::getuid() != 0 && ::setuid(0) != 0) return IDENTITY_REFUSED;
    // The groups come before the user, because once setuid has dropped root the process may no
    // longer change them.
    if (::setgid(gid) != 0 || ::getgid() != gid || ::getegid() != gid) return IDENTITY_REFUSED;
    if (::initgroups(user_name, gid) != 0) return IDENTITY_REFUSED;
    if (::setuid(uid) != 0 || ::getuid() != uid || ::geteuid() != uid) return IDENTITY_REFUSED;
    // Root must be gone for good, group included.
    if (uid != 0 && (::setuid(0) == 0 || ::seteuid(0) == 0)) return IDENTITY_REFUSED;
    if (gid != 0 && (::setgid(0) == 0 || ::setegid(0) == 0)) return IDENTITY_REFUSED;
    return IDENTITY_OK;
}
