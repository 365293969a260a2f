// orvane-cfgman: writes the manual page orvane.cfg(5) from its template and the built-in
// defaults, so that the page lists every section and key with the value the server uses
// when no file sets it. Usage: orvane-cfgman TEMPLATE > orvane.cfg.5
// The template's line "@KEYS@" becomes one subsection per section of the defaults.
#include <cstdio>
#include <cstring>
#include <string_view>

#include "request/defaults.h"

namespace {

// Walks the table of defaults in order: a row without a value opens a section, and the rows after
// it are that section's keys until the next such row. Section names carry their colon, so section
// and row name joined give the full key under which a text is looked up. The texts are checked
// against the defaults before anything is printed; then the template is copied line by line to
// standard output, with the generated subsections in place of its marker line. Complaints go to
// standard error, and a nonzero exit status tells the caller not to use the page.
struct key_text {
    const char* key;  // full key
    const char* text; // what it does (roff-escaped)
};

// What each key does. A key missing here is still listed with its default; a text for a
// key the defaults do not have stops the build.
constexpr key_text key_texts[] = {
    {"server:advertize", "1 ends generated directory listings with a line naming the server."},
    {"server:base-host", "File whose settings are layered over orvane.cfg for the default host."},
    {"server:body-max", "Largest request body stored for a program, a filter, an extension or "
                        "PUT, in bytes; longer ones are refused with 413."},
    {"server:body-rate", "Bytes a second a request body must arrive at on average once "
                         "header-timeout seconds have passed; 0 for no minimum."},
    {"server:cache-defaults", "0 answers no request with 304 Not Modified."},
    {"server:cgi-bin", "CGI directory of a host (the default host takes it from ovwin.ini)."},
    {"server:cgi-url", "URL prefix of CGI programs."},
    {"server:defaults", "File loaded over orvane.cfg, looked for in the home and along PATH."},
    {"server:debug", "1 writes trace lines to debug.log and the requests and reply headers to "
                     "request.log and header.log."},
    {"server:debug-dir", "Directory of the trace and debug files."},
    {"server:default1", "First default page of a directory (default2, default3 ... follow)."},
    {"server:default2", "Second default page of a directory."},
    {"server:dirsort", "Sort keys of directory listings (n: by name)."},
    {"server:error-footer", "Footer of error pages; a value beginning with @ names a file."},
    {"server:error-header", "Header of error pages; a value beginning with @ names a file."},
    {"server:header-timeout", "Seconds a client has for the whole header of a request, from "
                              "its first byte; 0 for no limit."},
    {"server:ipaddress", "Address to listen on; * listens on every address."},
    {"server:keep-alive", "1 keeps connections open between requests when the client asks for it."},
    {"server:keep-alive-max", "Most requests on one connection."},
    {"server:log-dir", "Directory of the access, error, server and console logs."},
    {"server:limit", "Most connections at once; 0 for no limit."},
    {"server:portbase", "Added to 80 to give the HTTP port when ovwin.ini gives port 80; "
                        "portbase1, portbase2 ... are tried in turn when the port is taken."},
    {"server:priority", "Process priority: 2 high, 3 low, anything else normal."},
    {"server:refresh", "Seconds between checks for changed configuration files and logs due "
                       "for cycling; 0 never."},
    {"server:spool-max", "Most bytes of request bodies being stored at once, over all "
                         "connections; a body that would pass it is refused with 503."},
    {"server:temp-dir", "Directory of temporary files (CGI input and output)."},
    {"server:timeout", "Seconds a connection may stay idle."},
    {"server:translate", "1 names the host in redirections, 0 gives the local address."},
    {"server:webpages", "Web-pages directory of a host (the default host takes it from ovwin.ini)."},
    {"cgi:debug", "1 traces CGI requests."},
    {"cgi:dirlist", "1 lists directories under the CGI URL."},
    {"cgi:enabled", "0 serves no CGI programs."},
    {"cgi:environment", "1 passes the CGI/1.1 environment to programs."},
    {"cgi:errlog", "File that receives the standard error of programs."},
    {"cgi:form-fields", "1 passes each form field as a variable of its own."},
    {"cgi:form-prefix", "Prefix of form-field variables."},
    {"cgi:form-query", "1 also passes the fields of the query string."},
    {"cgi:http-fields", "1 passes each request header field as a variable."},
    {"cgi:http-prefix", "Prefix of header-field variables."},
    {"cgi:mixed-url", "1 serves plain files found under the CGI URL."},
    {"cgi:monitor", "Milliseconds between checks of a running program."},
    {"cgi:msdos-style", "1 writes paths handed to programs with backslashes."},
    {"cgi:stdio", "1 connects the standard input and output of programs to the request."},
    {"cgi:timeout", "Seconds a program may run (0: one hour)."},
    {"cgi:wildcard", "1 takes the CGI URL anywhere in a URL, not only at its start."},
    {"cgi:workdir", "Working directory of programs; - for the program's own directory."},
    {"security:dirlist", "1 serves generated directory listings."},
    {"security:filename", "Password file with the users and protected areas; \\(dq\\(dq for none. "
                          "A file that is named but missing stops the server."},
    {"security:password-case", "0 compares passwords without regard to case."},
    {"security:safepaths", "1 refuses file names that leave the web pages."},
    {"security:superuser", "User:password that may enter every protected area; empty for none."},
    {"security:webmask", "Addresses admitted; a value beginning with @ names a file of masks."},
    {"security:admin", "0 refuses the administration pages."},
    {"security:setuid", "1 switches to the user and group below once the port is open; the "
                        "server stops rather than serve as root when the switch fails."},
    {"security:setuid-user", "User to run as."},
    {"security:setuid-group", "Group to run as."},
    {"serverlog:cycle", "When the server log is cycled: startup, hourly, daily, weekly, monthly or never."},
    {"serverlog:enabled", "1 writes the server log."},
    {"serverlog:filename", "File name of the server log, in server:log-dir."},
    {"accesslog:cycle", "When the access log is cycled."},
    {"accesslog:enabled", "1 writes the access log."},
    {"accesslog:filename", "File name of the access log, in server:log-dir."},
    {"accesslog:local", "1 also logs requests from the local machine."},
    {"accesslog:extended", "1 lets ovxlog write the access log when it is enabled."},
    {"accesslog:format", "ovxlog's line format: common, combined, json or %-fields (OCLF means combined)."},
    {"accesslog:cycle-how", "How ovxlog cycles the file: rename, or truncate to empty it."},
    {"accesslog:cycle-size", "ovxlog cycles the file once it holds this many bytes (K, M or G allowed); 0 never."},
    {"accesslog:cycle-lines", "ovxlog cycles the file once it holds this many lines; 0 never."},
    {"accesslog:cycle-time", "When ovxlog's cycle periods begin, HH:MM: the minutes past the hour "
                             "for hourly, the time of day otherwise."},
    {"accesslog:cycle-day", "The day ovxlog's weekly (0 Sunday to 6) or monthly (1 to 28; 0 the "
                            "first) periods begin."},
    {"accesslog:cycle-argument", "The name ovxlog renames a cycled file to, beside it: %yyyy, %yy, "
                                 "%mm, %dd and %hh of its last write; empty: as plain logs."},
    {"accesslog:translate", "1 lets ovxlog write a client's host name once it is looked up (the "
                            "address until then), 0 always the address."},
    {"errorlog:cycle", "When the error log is cycled."},
    {"errorlog:enabled", "1 writes the error log."},
    {"errorlog:extended", "1 lets ovxlog write the error log when it is enabled."},
    {"errorlog:format", "As accesslog:format."},
    {"errorlog:cycle-how", "As accesslog:cycle-how."},
    {"errorlog:cycle-size", "As accesslog:cycle-size."},
    {"errorlog:cycle-lines", "As accesslog:cycle-lines."},
    {"errorlog:cycle-time", "As accesslog:cycle-time."},
    {"errorlog:cycle-day", "As accesslog:cycle-day."},
    {"errorlog:cycle-argument", "As accesslog:cycle-argument."},
    {"errorlog:translate", "As accesslog:translate."},
    {"errorlog:filename", "File name of the error log, in server:log-dir."},
    {"errorlog:local", "1 also logs errors of requests from the local machine."},
    {"console:append", "1 appends to the console capture file, 0 starts it afresh."},
    {"console:capture", "1 copies console lines to the capture file."},
    {"console:filename", "File name of the console capture, in server:log-dir."},
    {"mime:default", "Content type of files whose extension is not listed."},
    {"ssl-http:config-file", "Configuration file handed to the SSL agent."},
    {"ssl-http:hsts-max-age", "Seconds of the Strict-Transport-Security field of answers over HTTPS (never over HTTP); 0 sends none."},
};

// Keys read by no part of the server, kept so that files that set them still load as before.
constexpr const char* unread_sections[] = {"ftp:", "ftplog:", "ftperrlog:", "lrwp:"};
// Full keys in sections that are not exempt as a whole; "server:autostart" stands here while other
// server keys have texts. The list only chooses the sentence printed under a key that has no text.
// Unlike the texts, its entries are not checked against the defaults, so one that matches no
// default simply has no effect.
constexpr const char* unread_keys[] = {"server:autostart", "server:background", "wsx:ovadmin",
                                       "security:encrypt", "console:rate", "console:refresh",
                                       "console:startup", "console:javascript", "win32:secure",
                                       "win32:service-name", "win32:service-text", "ssl-http:enabled"};

// Writes text with the characters roff treats specially escaped.
void put_roff(std::string_view text) {
    // True only for the first character of this call, whatever the caller has already put on the
    // output line. A newline inside the text does not set it again, so values are expected to be
    // single lines.
    bool line_start = true;
    for (char c : text) {
        if (c == '\\') {
            // A bare backslash would start a roff escape and swallow what follows; \e prints one
            // instead.
            std::fputs("\\e", stdout);
        } else if (c == '-') {
            // Roff may typeset a bare - as a hyphen, which does not match the minus sign a reader
            // has to type. "base-host" therefore goes out as "base\-host".
            std::fputs("\\-", stdout);
        } else if (line_start && (c == '.' || c == '\'')) {
            // A dot or apostrophe at the start of a line marks a roff request, and the line would
            // vanish from the page. The zero-width \& in front makes it ordinary text: ".log"
            // becomes "\&.log", while the dot in "debug.log" is left alone.
            std::fputs("\\&", stdout);
            std::fputc(c, stdout);
        } else {
            std::fputc(c, stdout);
        }
        line_start = false;
    }
}

// Takes the full key, section included, and returns the table's own roff text, or null when the
// key has none. The first match wins, so a second entry for the same key would never be printed.
const char* text_of(std::string_view key) {
    for (const key_text& k : key_texts)
        if (key == k.key) return k.text;
    return nullptr;
}

// The section is compared with its colon, as the defaults spell it: "ftp:" exempts each key below
// it, but does not touch "ftplog:". The key must be the full one, since the same short name may be
// read in another section.
bool unread(std::string_view section, std::string_view key) {
    for (const char* s : unread_sections)
        if (section == s) return true;
    for (const char* k : unread_keys)
        if (key == k) return true;
    return false;
}

// False when a described key is not in the defaults.
bool texts_match() {
    // Cleared on a mismatch but not returned at once, so one run reports every stale text.
    bool ok = true;
    for (const key_text& k : key_texts) {
        bool found = false;
        // Starts empty again for each text, because the section is known only from the heading
        // rows passed on the way through the defaults.
        std::string_view section;
        for (const default_pair& pair : default_pairs()) {
            if (!pair.value) {
                section = pair.name;
            } else {
                std::string_view key = k.key;
                // Compares without building the joined string. For "cgi:debug" the sizes are 9 = 4
                // + 5, then "cgi:" and "debug" are matched separately; under "server:" the same
                // row name needs 12 characters and fails at once. The size test must stay first:
                // substr throws when its start lies beyond the end of the key.
                if (key.size() == section.size() + std::strlen(pair.name) && key.substr(0, section.size()) == section &&
                    key.substr(section.size()) == pair.name)
                    found = true;
            }
        }
        if (!found) {
            std::fprintf(stderr, "orvane-cfgman: %s is described but has no default\n", k.key);
            ok = false;
        }
    }
    return ok;
}

// Prints sections and keys in the order of the defaults, so the order of the texts and of the
// unread lists does not show on the page.
void write_keys() {
    std::string_view section;
    char full[128];
    for (const default_pair& pair : default_pairs()) {
        if (!pair.value) {
            // Kept for the key rows that follow; a key row ahead of the first heading would be
            // looked up by its bare name.
            section = pair.name;
            std::fputs(".SS [", stdout);
            // Drops the colon that ends the section name: "server:" is printed as [server].
            put_roff(section.substr(0, section.size() - 1));
            std::fputs("]\n", stdout);
            continue;
        }
        // The view is not necessarily null-terminated, hence the explicit precision. Section and
        // key together must fit in 127 characters; a longer name would be cut and find no text.
        std::snprintf(full, sizeof full, "%.*s%s", static_cast<int>(section.size()), section.data(), pair.name);
        // .TP takes the next output line as the tag and indents the lines after it, so the bold
        // name must come directly after it and the default and the text after that.
        std::fputs(".TP\n.B ", stdout);
        put_roff(pair.name);
        std::fputs("\n", stdout);
        // The value is not null here, as heading rows have left the loop body already. An empty
        // one is spelled out in words, because a pair of quotes with nothing between them is
        // easily overlooked.
        if (*pair.value) {
            std::fputs("Default: \\(dq", stdout);
            put_roff(pair.value);
            std::fputs("\\(dq.\n", stdout);
        } else {
            std::fputs("Default: empty.\n", stdout);
        }
        // A text takes precedence over the unread lists: a key found in both gets its text alone.
        if (const char* text = text_of(full)) {
            // Written as it stands, since the table is already roff source; put_roff would turn
            // its \(dq into visible characters. As it begins an output line, a text must not start
            // with a dot or an apostrophe.
            std::fputs(text, stdout);
            std::fputc('\n', stdout);
        } else if (unread(section, full)) {
            std::fputs("Read by no part of this server; kept so that files setting it load as before.\n", stdout);
        }
    }
}

}  // namespace

// Exit status 2 means wrong usage, 1 a failure along the way and 0 a finished page.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: orvane-cfgman TEMPLATE\n");
        return 2;
    }
    std::FILE* in = std::fopen(argv[1], "r");
    if (!in) {
        std::perror(argv[1]);
        return 1;
    }
    // Done before the first line of output, so a stale text stops the run without leaving half a
    // page behind.
    if (!texts_match()) return 1;
    char line[1024];
    bool keys_written = false;
    // A template line longer than 1023 characters arrives in pieces; these are copied one after
    // the other, so the output is unchanged.
    while (std::fgets(line, sizeof line, in)) {
        // The whole line must match, newline included. A marker with a trailing blank, or on a
        // last line without a newline, is copied as plain text; each line that does match writes
        // the full list again.
        if (std::strcmp(line, "@KEYS@\n") == 0) {
            write_keys();
            keys_written = true;
        } else {
            std::fputs(line, stdout);
        }
    }
    std::fclose(in);
    // By now the template has been copied out, so only the message and the status show that the
    // page lacks its keys.
    if (!keys_written) {
        std::fprintf(stderr, "orvane-cfgman: %s has no @KEYS@ line\n", argv[1]);
        return 1;
    }
    // The stream's error flag stays set once a write has failed, so the unchecked output calls
    // above are answered for here together.
    return std::ferror(stdout) ? 1 : 0;
}
