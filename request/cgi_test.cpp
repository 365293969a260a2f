/*
 * Checks the CGI layer against real /bin/sh scripts and real files in a temporary home directory.
 * The tests fill the shared `request` and `config`, call the layer and compare the fields, files
 * and environment that come back. A program goes through a fixed order: cgi_start or filter_start,
 * cgi_poll until it is not 0, then cgi_reparse_file; from the start on, `file_name` names the
 * output file and no longer the program. fresh() separates the cases within a test by ending the
 * old request with its process and temporary files. The counter behind the temporary names
 * outlives a test, so expected names are worked out from a name just handed out, never from a
 * fixed number.
 */
#include "request/cgi.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "tests/request_support.h"
#include "tests/waiting.h"
#include "util/memory.h"
#include "util/process.h"

namespace {

// A request record over a home of its own: the temporary directory, a cgi-bin directory and
// the web pages.
class CgiTest : public RequestTest {
protected:
    void SetUp() override {
        // The directories must exist before the base SetUp. TemporaryFileNames uses the settings
        // made in fresh() without calling it, so they have to be in place once SetUp is done.
        ASSERT_TRUE(home.ok());
        for (const char* sub : {"/temp", "/cgi-bin", "/webpages"}) ASSERT_EQ(mkdir((home.path() + sub).c_str(), 0700), 0);
        RequestTest::SetUp();
    }
    // The request is torn down before the remaining processes are ended. Both happen before `home`
    // is destroyed, because googletest runs TearDown ahead of the fixture's destructor.
    void TearDown() override {
        RequestTest::TearDown();
        process_end_all();
    }
    // The base call comes first because the settings and fields below are laid over the record it
    // leaves. Tests also call this in mid-test, so whatever a case changed in the request has to
    // be set again afterwards.
    void fresh() override {
        RequestTest::fresh();
        symtab_put(config, "server:temp-dir", (home / "temp").c_str());
        symtab_put(config, "cgi:errlog", (home / "cgierr.log").c_str());
        // "0" keeps the environment of the test process out of the table, so the results do not
        // depend on the shell that runs the tests. Tests that want it switch it to "1".
        symtab_put(config, "cgi:environment", "0");
        request.webpages_dir = heap_strdup(nullptr, (home / "webpages").c_str());
        request.cgi_dir = heap_strdup(nullptr, (home / "cgi-bin").c_str());
        request.port = 8080;
        request.kind = KIND_CGI;
        request.header_table = symtab_new();
    }
    // The program `name` in cgi-bin (a /bin/sh script) as the request's program.
    void program(const std::string& name, const std::string& body) {
        std::string path = home / ("cgi-bin/" + name);
        write_file(path, "#!/bin/sh\n" + body);
        // Without the execute bit the exec would fail and cgi_start would end with error 4.
        chmod(path.c_str(), 0700);
        // The old string is released before the field is set, so a value left by an earlier step
        // is not leaked.
        heap_free_ptr(&request.file_name);
        request.file_name = heap_strdup(nullptr, path.c_str());
        heap_free_ptr(&request.script_path);
        request.script_path = heap_strdup(nullptr, (home / "cgi-bin").c_str());
        heap_free_ptr(&request.script_name);
        request.script_name = heap_strdup(nullptr, ("/cgi-bin/" + name).c_str());
    }
    // Polls the started program until it ends (at most WAIT_SECONDS); the poll result.
    int run_to_end() {
        int result = 0;
        wait_until([&] { return (result = cgi_poll(&request)) != 0; });
        return result;
    }
    // The environment strings as NAME -> value.
    std::map<std::string, std::string> environment() {
        std::map<std::string, std::string> out;
        symbol_table* table = cgi_environment_table(&request);
        EXPECT_NE(table, nullptr);
        if (!table) return out;
        char** strings = symtab_to_env(table);
        for (const std::string& s : strings_of(strings)) {
            // The split is at the first "=", so a value may contain more of them:
            // "QUERY_STRING=a=1&b=2" gives the value "a=1&b=2".
            std::size_t eq = s.find('=');
            // The map would hide a repeated name by keeping the last value, so repetition is
            // checked before the entry is stored.
            EXPECT_EQ(out.count(s.substr(0, eq)), 0u) << "twice: " << s;
            out[s.substr(0, eq)] = s.substr(eq + 1);
        }
        // The array ends with a null pointer and is owned here: each string is freed first, then
        // the array, then the table.
        for (char** p = strings; *p; ++p) heap_free(*p);
        heap_free(strings);
        symtab_free(table);
        return out;
    }
    // Counts the names in the temporary directory that do not start with a dot, which leaves out
    // "." and "..". A directory that cannot be opened counts as 0.
    int temp_files() {
        int count = 0;
        std::unique_ptr<DIR, int (*)(DIR*)> d(opendir((home / "temp").c_str()), closedir);
        while (dirent* e = d ? readdir(d.get()) : nullptr) count += e->d_name[0] != '.';
        return count;
    }

    TempDir home{"cgi"};
};

TEST_F(CgiTest, TemporaryFileNames) {
    const std::string temp = home / "temp";
    char* first = temp_file_name(&request, "cgi");
    ASSERT_NE(first, nullptr);
    std::string name = first;
    heap_free(first);
    // The 5 is the length of "/pipe", so the digits start at temp.size() + 5; atoi stops at the
    // dot before the extension.
    ASSERT_EQ(name.compare(0, temp.size() + 5, temp + "/pipe"), 0) << name;
    int number = std::atoi(name.c_str() + temp.size() + 5);
    char expected[4200];
    // %04d pads to at least four digits and never cuts: 7 gives pipe0007.cgi and 10000 gives
    // pipe10000.cgi.
    std::snprintf(expected, sizeof expected, "%s/pipe%04d.cgi", temp.c_str(), number);
    EXPECT_EQ(name, expected);
    // The counter runs to 10000 and starts again at 1.
    bool wrapped = false;
    int previous = number;
    // The start depends on how many names were made before, so the loop allows for a full round.
    // From 1, call 9999 gives 10000 and call 10000 gives 1 again; from 10000 the first call
    // already wraps.
    for (int i = 0; i < 10001 && !wrapped; ++i) {
        char* next = temp_file_name(&request, "flt");
        ASSERT_NE(next, nullptr);
        int n = std::atoi(next + temp.size() + 5);
        heap_free(next);
        if (n < previous) {
            EXPECT_EQ(previous, 10000);
            EXPECT_EQ(n, 1);
            wrapped = true;
        }
        previous = n;
    }
    EXPECT_TRUE(wrapped);
    // Without such a directory the name is in the current one.
    symtab_put(config, "server:temp-dir", (temp + "/none").c_str());
    // Only a name is made here, no file, so nothing is left behind in the current directory.
    char* here = temp_file_name(&request, "cgi");
    ASSERT_NE(here, nullptr);
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    EXPECT_EQ(std::string(here).rfind(std::string(cwd) + "/pipe", 0), 0u) << here;
    heap_free(here);
}

// Names that exist (a file of another server, a planted link) are skipped: the file made is
// new, the link's target untouched, and nobody else may read it.
TEST_F(CgiTest, TemporaryFilesAreCreatedExclusively) {
    // Uses up one number to learn where the counter stands. If the probe is pipe0041, the link
    // takes 0042, the plain file 0043, and the file created must be 0044.
    char* probe = temp_file_name(&request, "cgi");
    ASSERT_NE(probe, nullptr);
    int number = std::atoi(std::strrchr(probe, '/') + 5);
    heap_free(probe);
    char next[64];
    std::snprintf(next, sizeof next, "/pipe%04d.cgi", number + 1);
    write_file(home / "target", "keep");
    ASSERT_EQ(symlink((home / "target").c_str(), (home / "temp" + std::string(next)).c_str()), 0);
    // `next` is reused, so from here on it holds the name of the plain file; the last read of this
    // test depends on that.
    std::snprintf(next, sizeof next, "/pipe%04d.cgi", number + 2);
    write_file(home / "temp" + std::string(next), "another server's");

    char* name = nullptr;
    std::FILE* file = temp_file_open(&request, "cgi", &name);
    ASSERT_NE(file, nullptr);
    std::fputs("body", file);
    std::fclose(file);
    EXPECT_EQ(std::atoi(std::strrchr(name, '/') + 5), number + 3) << name;
    struct stat st;
    // lstat does not follow links, so a name that was still the planted link would fail the
    // S_ISREG check.
    ASSERT_EQ(lstat(name, &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(read_file(home / "target"), "keep");
    EXPECT_EQ(read_file(home / "temp" + std::string(next)), "another server's");
    heap_free(name);
}

TEST_F(CgiTest, EnvironmentTable) {
    // Names in this section are lower case and come out in upper case: git_project_root becomes
    // GIT_PROJECT_ROOT.
    symtab_put(config, "cgi-environment:git_project_root", "/srv/git");
    symtab_put(config, "cgi-environment:redirect_status", "200");
    request.method = METHOD_POST;
    // 7 is the length of the body "a=1&b=2" and must come back as CONTENT_LENGTH.
    request.content_length = 7;
    request.post_data = heap_strdup(nullptr, "a=1&b=2");
    request.query = heap_strdup(nullptr, "x=y");
    request.path_info = heap_strdup(nullptr, "/extra/path");
    request.user = heap_strdup(nullptr, "guest");
    request.file_name = heap_strdup(nullptr, (home / "cgi-bin/prog").c_str());
    request.script_name = heap_strdup(nullptr, "/cgi-bin/prog");
    request.script_path = heap_strdup(nullptr, (home / "cgi-bin").c_str());
    symtab_put(request.header_table, "user-agent", "tester");
    symtab_put(request.header_table, "content-type", "application/x-www-form-urlencoded");
    auto env = environment();
    // A subset, not the whole table: further variables are allowed. PATH_TRANSLATED is the web
    // page directory followed by `path_info`. The content type appears twice, once as a plain
    // header field with the HTTP_ prefix and once as the CGI variable.
    const std::map<std::string, std::string> expected = {
        {"GIT_PROJECT_ROOT", "/srv/git"}, {"REDIRECT_STATUS", "200"},
        {"HTTP_USER_AGENT", "tester"}, {"HTTP_CONTENT_TYPE", "application/x-www-form-urlencoded"},
        {"FORM_A", "1"}, {"FORM_B", "2"},
        {"SERVER_PORT", "8080"}, {"SERVER_PROTOCOL", "HTTP/1.0"}, {"GATEWAY_INTERFACE", "CGI/1.1"},
        {"REQUEST_METHOD", "POST"}, {"SCRIPT_NAME", "/cgi-bin/prog"}, {"SCRIPT_PATH", home / "cgi-bin"},
        {"SCRIPT_FILENAME", home / "cgi-bin/prog"},
        {"CONTENT_TYPE", "application/x-www-form-urlencoded"}, {"CONTENT_LENGTH", "7"},
        {"PATH_INFO", "/extra/path"}, {"PATH_TRANSLATED", home / "webpages/extra/path"},
        {"CGI_ROOT", home / "cgi-bin"}, {"CGI_URL", "/cgi-bin"}, {"DOCUMENT_ROOT", home / "webpages"},
        {"QUERY_STRING", "x=y"}, {"REMOTE_ADDR", "127.0.0.1"}, {"REMOTE_HOST", "127.0.0.1"},
    };
    // Indexing the map adds an empty value for a missing name, so an absent variable shows up as a
    // mismatch.
    for (const auto& [name, value] : expected) EXPECT_EQ(env[name], value) << name;
    EXPECT_TRUE(env.count("SERVER_SOFTWARE") && env.count("SERVER_NAME"));
    // A user who sent a name but was never checked is nobody to the program.
    EXPECT_EQ(env.count("REMOTE_USER"), 0u);
    request.authenticated = 1;
    EXPECT_EQ(environment()["REMOTE_USER"], "guest");
    // The body stands in for a missing query only when cgi:form-query is "1".
    heap_free_ptr(&request.query);
    EXPECT_EQ(environment().count("QUERY_STRING"), 0u);
    symtab_put(config, "cgi:form-query", "1");
    EXPECT_EQ(environment()["QUERY_STRING"], "a=1&b=2");
    // The server's own environment comes first when asked for.
    symtab_put(config, "cgi:environment", "1");
    // Changes the environment of the test process itself, so the variable is removed again at the
    // end for the sake of later tests.
    setenv("ORVANE_CGI_TEST", "own", 1);
    EXPECT_EQ(environment()["ORVANE_CGI_TEST"], "own");
    unsetenv("ORVANE_CGI_TEST");
}

// Request fields never pose as the server's variables, credentials or proxy settings, nor
// make variables the loader or a shell reads, whatever the prefixes are.
TEST_F(CgiTest, HostileFieldNames) {
    // Gives SITE a configured value, and the next lines give ORVANE_OWN one from the server's
    // environment. The rows "site" and "orvane-own" then aim at variables that already exist.
    symtab_put(config, "cgi-environment:site", "ours");
    setenv("ORVANE_OWN", "server", 1);
    symtab_put(config, "cgi:environment", "1");
    request.user = heap_strdup(nullptr, "mallory");
    struct Case {
        const char* prefix;
        const char* field;
        const char* variable;  // what must not be the field's value
    };
    // A variable's name is the prefix plus the field in upper case with "-" turned into "_": "LD_"
    // and "library-path" would give LD_LIBRARY_PATH. Empty prefixes let a field aim at any name.
    const Case cases[] = {
        {"HTTP_", "proxy", "HTTP_PROXY"},
        {"HTTP_", "authorization", "HTTP_AUTHORIZATION"},
        {"", "http-proxy", "HTTP_PROXY"},
        {"", "remote-user", "REMOTE_USER"},
        {"", "server-port", "SERVER_PORT"},
        {"", "content-length", "CONTENT_LENGTH"},
        {"", "query-string", "QUERY_STRING"},
        {"", "path", "PATH"},
        {"", "ifs", "IFS"},
        {"", "bash-env", "BASH_ENV"},
        {"", "env", "ENV"},
        {"", "shellopts", "SHELLOPTS"},
        {"", "gconv-path", "GCONV_PATH"},
        {"", "glibc-tunables", "GLIBC_TUNABLES"},
        {"", "ld-preload", "LD_PRELOAD"},
        {"LD_", "library-path", "LD_LIBRARY_PATH"},
        {"", "site", "SITE"},
        {"", "orvane-own", "ORVANE_OWN"},
        {"", "redirect-status", "REDIRECT_STATUS"},
        {"", "https", "HTTPS"},
        {"", "cgi-stdout", "CGI_STDOUT"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.prefix) + c.field);
        symtab_put(config, "cgi:http-prefix", c.prefix);
        symtab_put(config, "cgi:form-prefix", c.prefix);
        // Clears the previous row's field, so that each row is judged alone. The same field is
        // then sent both as a header and as a form field, under the same prefix.
        symtab_clear(request.header_table);
        symtab_put(request.header_table, c.field, "evil");
        heap_free_ptr(&request.post_data);
        request.post_data = heap_strdup(nullptr, (std::string(c.field) + "=evil").c_str());
        auto env = environment();
        EXPECT_NE(env[c.variable], "evil");
        // Looks at every variable, so the value may not slip in under another name either. Only a
        // value that is exactly "evil" counts; the body "path=evil" as a whole would not match.
        for (const auto& [name, value] : env) EXPECT_NE(value, "evil") << name;
    }
    unsetenv("ORVANE_OWN");

    // A name another field's variable would come from: only the field spelt with "-" makes
    // it, whichever comes first; form fields keep their "_".
    symtab_put(config, "cgi:http-prefix", "HTTP_");
    symtab_put(config, "cgi:form-prefix", "FORM_");
    for (bool underscore_first : {true, false}) {
        SCOPED_TRACE(underscore_first);
        symtab_clear(request.header_table);
        // "x-real_ip" and "x-real-ip" would both become HTTP_X_REAL_IP. Both orders are tried
        // because a rule of first or last wins would pass in one of them only.
        if (underscore_first) symtab_put(request.header_table, "x-real_ip", "evil");
        symtab_put(request.header_table, "x-real-ip", "10.0.0.1");
        if (!underscore_first) symtab_put(request.header_table, "x-real_ip", "evil");
        // A field with a dot is left out instead of having the dot turned into "_", hence the
        // empty HTTP_X_ODD_NAME below.
        symtab_put(request.header_table, "x-odd.name", "evil");
        heap_free_ptr(&request.post_data);
        request.post_data = heap_strdup(nullptr, "first_name=Ada");
        auto env = environment();
        EXPECT_EQ(env["HTTP_X_REAL_IP"], "10.0.0.1");
        EXPECT_EQ(env["HTTP_X_ODD_NAME"], "");
        EXPECT_EQ(env["FORM_FIRST_NAME"], "Ada");
    }
}

TEST_F(CgiTest, ProgramRunsWithItsInputCommandLineAndFiles) {
    // A blank in the program's path, the words of an index query as arguments, the body and
    // one line feed on standard input, the working directory, the environment.
    ASSERT_EQ(mkdir((home / "cgi-bin/with blank").c_str(), 0700), 0);
    // The script's output has one part for each thing checked: the arguments in brackets, the
    // working directory, standard input, and the three file names with their directories cut off
    // by sed.
    program("with blank/args.sh",
            "echo 'Content-Type: text/plain'\necho\nfor a in \"$@\"; do echo \"[$a]\"; done\npwd\n"
            "cat\necho \"$CGI_STDIN|$CGI_STDOUT|$CGI_STDERR\" | sed 's|[^|]*/||g'\n");
    heap_free_ptr(&request.script_path);
    request.script_path = heap_strdup(nullptr, (home / "cgi-bin/with blank").c_str());
    // There is no "=" in this query, so it counts as an index query and is split at "+" into the
    // arguments "word" and "two".
    request.query = heap_strdup(nullptr, "word+two");
    request.method = METHOD_POST;
    request.content_length = 10;
    request.post_data = heap_strdup(nullptr, "0123456789");
    ASSERT_EQ(cgi_start(&request), 0) << request.cgi_error;
    EXPECT_NE(request.process, 0u);
    ASSERT_NE(request.post_file, nullptr);
    EXPECT_EQ(read_file(request.post_file), "0123456789\n");
    EXPECT_EQ(run_to_end(), 1);
    EXPECT_EQ(cgi_reparse_file(&request), 0);
    EXPECT_EQ(request.process, 0u);
    std::string input = std::strrchr(request.post_file, '/') + 1;
    std::string output = input;
    // The input and output files share their number and differ only in the last letter of the
    // extension, so the output's name can be derived from the input's.
    output.back() = 'o';
    char real[4096];
    // pwd may print the path with symbolic links resolved, while `home` may lie behind one, so the
    // expected path is resolved too.
    ASSERT_NE(realpath((home / "cgi-bin/with blank").c_str(), real), nullptr);
    std::string all = read_file(request.file_name);
    EXPECT_EQ(all.substr(request.body_offset), "[word]\n[two]\n" + std::string(real) + "\n0123456789\n" + input +
                                                   "|" + output + "|cgierr.log\n");
    // After the parse `file_size` is the size of the body alone: the whole file less the header
    // before `body_offset`.
    EXPECT_EQ(request.file_size, static_cast<int32_t>(all.size()) - request.body_offset);
    EXPECT_STREQ(symtab_value(request.header_table, "content-type", ""), "text/plain");
    // request_reset deletes both files.
    fresh();
    EXPECT_EQ(temp_files(), 0);

    // A form query goes only through the environment.
    program("noargs.sh", "echo; echo \"$# $QUERY_STRING\"\n");
    request.query = heap_strdup(nullptr, "a=1&b=2");
    ASSERT_EQ(cgi_start(&request), 0);
    EXPECT_EQ(run_to_end(), 1);
    EXPECT_EQ(cgi_reparse_file(&request), 0);
    EXPECT_EQ(read_file(request.file_name).substr(request.body_offset), "0 a=1&b=2\n");
    // An empty input file without a body.
    EXPECT_EQ(read_file(request.post_file), "");

    // With cgi:stdio "0" the program has no standard files; the variables still name them.
    fresh();
    symtab_put(config, "cgi:stdio", "0");
    // The script opens the output file by its name, since nothing it prints would arrive there.
    // `read` gets no input, so the second line is "read:" with nothing after it. The file is
    // compared unparsed.
    program("names.sh", "echo \"$CGI_STDIN\" > \"$CGI_STDOUT\"\nread line; echo \"read:$line\" >> \"$CGI_STDOUT\"\n");
    ASSERT_EQ(cgi_start(&request), 0);
    EXPECT_EQ(run_to_end(), 1);
    EXPECT_EQ(read_file(request.file_name), std::string(request.post_file) + "\nread:\n");
}

TEST_F(CgiTest, FailuresAndEndings) {
    // A program whose exec fails is CGI error 4 at its start, and leaves no file behind.
    for (bool executable : {true, false}) {
        program("text", "");
        write_file(request.file_name, "no interpreter line\n");
        // The two rounds fail differently: an executable file that the system cannot run as a
        // program, and a file without execute permission. Both must be reported by cgi_start
        // itself, not by a later poll.
        chmod(request.file_name, executable ? 0700 : 0600);
        EXPECT_EQ(cgi_start(&request), -1);
        EXPECT_EQ(request.cgi_error, 4);
        EXPECT_EQ(request.process, 0u);
        fresh();
        EXPECT_EQ(temp_files(), 0);
    }

    // Killed by a signal: error 6. A program still running when the request goes is killed.
    program("signal.sh", "kill -KILL $$\n");
    ASSERT_EQ(cgi_start(&request), 0);
    EXPECT_EQ(run_to_end(), 2);
    EXPECT_EQ(request.cgi_error, 6);
    fresh();
    program("sleeper.sh", "sleep 30\n");
    ASSERT_EQ(cgi_start(&request), 0);
    // The script sleeps far longer than the test takes, so it is still running here and fresh()
    // has to end it.
    EXPECT_EQ(cgi_poll(&request), 0);
    fresh();
    EXPECT_EQ(request.process, 0u);
    EXPECT_EQ(temp_files(), 0);
    // Without a process: error 7.
    EXPECT_EQ(cgi_poll(&request), 2);
    EXPECT_EQ(request.cgi_error, 7);
}

// What a program's output becomes: header fields, Status, Location, raw responses, output
// without a header. Each row is an output file and what the parse makes of it.
TEST_F(CgiTest, OutputHeader) {
    // `url` starts as "/cgi-bin/p" in each row, so that value means the output did not change it.
    // A `status` of 0 means the parse set none; a Status line goes to `cgi_status` instead.
    struct Case {
        const char* what;
        std::string output;
        int result;
        uint16_t status;
        const char* url;
        const char* query;
        const char* cgi_status;
        const char* content_type;
        std::string body;  // what of the file is sent ("" for a local redirect)
        uint16_t raw;
        uint16_t dropped;
    };
    // The overlong line stands between a short field and the blank line, so the row shows that it
    // is dropped alone: the header still ends in the right place and the body is intact.
    const std::string long_line = "X-Long: " + std::string(5000, 'a') + "\n";
    // Location decides by its form. A path from "/" is a local redirect, cleaned and decoded:
    // "/a/../../b%20c.htm" becomes "/b c.htm", as ".." cannot climb above the root. A full URL
    // gives 302 and keeps the body; a name without the leading "/" gives 404. Output that starts
    // with "HTTP/" or has no header is sent whole from offset 0, and "text/html" is the type when
    // no field sets one.
    const Case cases[] = {
        {"fields", "Content-Type: text/plain\r\nX-One: 1\r\n\r\nbody\n", 0, 0, "/cgi-bin/p", nullptr, nullptr,
         "text/plain", "body\n", 0, 0},
        {"status", "Status: 404 Gone away\n\nnot here\n", 0, 0, "/cgi-bin/p", nullptr, "404 Gone away", "text/html",
         "not here\n", 0, 0},
        {"local redirect", "Location: /other.htm?x\n\nignored\n", 1, 0, "/other.htm", "x", nullptr, "text/html", "",
         0, 0},
        {"local redirect, dots", "Location: /a/../../b%20c.htm\n\n", 1, 0, "/b c.htm", nullptr, nullptr, "text/html",
         "", 0, 0},
        {"absolute location", "Location: http://example.org/x\n\nignored\n", 0, STATUS_FOUND, "http://example.org/x",
         nullptr, nullptr, "text/html", "ignored\n", 0, 0},
        {"relative location", "Location: other.htm\n\n", 0, STATUS_NOT_FOUND, "other.htm", nullptr, nullptr,
         "text/html", "", 0, 0},
        {"raw response (its status kept for the log)", "HTTP/1.0 403 No\r\nContent-Type: text/plain\r\n\r\nraw\n", 0,
         0, "/cgi-bin/p", nullptr, "403 No", "text/html", "HTTP/1.0 403 No\r\nContent-Type: text/plain\r\n\r\nraw\n",
         1, 0},
        {"no header", "just text\nmore\n", 0, 0, "/cgi-bin/p", nullptr, nullptr, "text/html", "just text\nmore\n", 0,
         0},
        {"html first", "<HTML><BODY>x: y</BODY></HTML>\n", 0, 0, "/cgi-bin/p", nullptr, nullptr, "text/html",
         "<HTML><BODY>x: y</BODY></HTML>\n", 0, 0},
        {"own length dropped", "Content-Length: 99\nTransfer-Encoding: chunked\n\nab", 0, 0, "/cgi-bin/p", nullptr,
         nullptr, "text/html", "ab", 0, 0},
        {"long line dropped", "X-Short: 1\n" + long_line + "\nbody", 0, 0, "/cgi-bin/p", nullptr, nullptr,
         "text/html", "body", 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fresh();
        request.url = heap_strdup(nullptr, "/cgi-bin/p");
        request.file_name = heap_strdup(nullptr, (home / "temp/out.cgo").c_str());
        request.temp_file = 1;
        write_file(request.file_name, c.output);
        EXPECT_EQ(cgi_reparse_file(&request), c.result);
        EXPECT_EQ(request.status, c.status);
        EXPECT_EQ(text_of(request.url), text_of(c.url));
        EXPECT_EQ(text_of(request.query), text_of(c.query));
        EXPECT_EQ(text_of(request.cgi_status), text_of(c.cgi_status));
        EXPECT_EQ(request.raw_output, c.raw);
        EXPECT_EQ(request.cgi_dropped, c.dropped);
        EXPECT_STREQ(symtab_value(request.header_table, "content-type", ""), c.content_type);
        EXPECT_EQ(symtab_find(request.header_table, "content-length"), nullptr);
        EXPECT_EQ(symtab_find(request.header_table, "transfer-encoding"), nullptr);
        // A local redirect leaves no output to send, so the offset and size checks below do not
        // apply.
        if (c.result == 1) {
            EXPECT_EQ(request.file_name, nullptr);
            EXPECT_FALSE(file_exists(home / "temp/out.cgo"));
            EXPECT_EQ(request.file_size, 0);
            continue;
        }
        // In the row "fields" the header takes 26 + 10 + 2 = 38 bytes, so `body_offset` is 38 and
        // `file_size` is 5 for "body\n".
        EXPECT_EQ(c.output.substr(request.body_offset), c.body);
        EXPECT_EQ(request.file_size, static_cast<int32_t>(c.body.size()));
    }

    // The same parse for an answer held in memory.
    fresh();
    const std::string page = "Content-Type: text/plain\r\nLocation: /x.htm?q\r\n\r\nbody";
    // For memory, `file_size` is an input: the length of the whole reply, header included, must be
    // set before the call.
    request.file_size = static_cast<int32_t>(page.size());
    EXPECT_EQ(cgi_reparse_memory(&request, page.c_str()), 1);
    EXPECT_STREQ(request.url, "/x.htm");
    EXPECT_STREQ(request.query, "q");
    EXPECT_EQ(request.body_offset, 0);  // the new URL's file is sent from its start
    fresh();
    request.file_size = 20;
    EXPECT_EQ(cgi_reparse_memory(&request, "HTTP/1.0 502 Away\r\n\r\n"), 0);
    EXPECT_EQ(request.raw_output, 1);
    EXPECT_STREQ(request.cgi_status, "502 Away");
}

TEST_F(CgiTest, Filters) {
    // GET: the requested file itself is the input; POST: the body, without a line feed.
    std::string filter = home / "cgi-bin/upcase.sh";
    // The filter prints no header, only its first argument in brackets and then its input in upper
    // case. This shows which file it was told about and what it actually read.
    write_file(filter, "#!/bin/sh\necho \"[$1]\"\ntr a-z A-Z\n");
    chmod(filter.c_str(), 0700);
    std::string page = home / "webpages/page one.flt";
    write_file(page, "text of the page\n");
    request.kind = KIND_FILTER;
    request.method = METHOD_GET;
    request.url = heap_strdup(nullptr, "/page one.flt");
    request.file_name = heap_strdup(nullptr, page.c_str());
    // On entry `script_name` holds the path of the filter program; filter_start replaces it with
    // the requested URL, as checked below.
    request.script_name = heap_strdup(nullptr, filter.c_str());
    ASSERT_EQ(filter_start(&request), 0) << request.cgi_error;
    EXPECT_STREQ(request.script_name, "/page one.flt");
    EXPECT_EQ(run_to_end(), 1);
    EXPECT_EQ(cgi_reparse_file(&request), 0);
    // The blank in "page one.flt" must not split the path into two arguments, or "$1" would end at
    // "page".
    EXPECT_EQ(read_file(request.file_name), "[" + page + "]\nTEXT OF THE PAGE\n");
    EXPECT_EQ(request.body_offset, 0);
    fresh();
    EXPECT_EQ(temp_files(), 0);
    // The page was in `file_name` before the start, yet the reset may delete only the temporary
    // files, never the page.
    EXPECT_TRUE(file_exists(page));

    request.kind = KIND_FILTER;
    request.method = METHOD_POST;
    request.content_length = 10;
    request.post_data = heap_strdup(nullptr, "abcdefghij");
    request.file_name = heap_strdup(nullptr, page.c_str());
    request.script_name = heap_strdup(nullptr, filter.c_str());
    ASSERT_EQ(filter_start(&request), 0);
    // The input file holds the body's 10 bytes exactly, whereas cgi_start adds a line feed.
    EXPECT_EQ(read_file(request.post_file), "abcdefghij");
    EXPECT_EQ(run_to_end(), 1);
    EXPECT_EQ(cgi_reparse_file(&request), 0);
    // The page's path is still the argument, but its text is not read: only the posted letters
    // come out in upper case.
    EXPECT_EQ(read_file(request.file_name), "[" + page + "]\nABCDEFGHIJ");

    fresh();
    request.kind = KIND_FILTER;
    // No file or filter is set, so the method alone must be enough to refuse the request.
    request.method = METHOD_PUT;
    EXPECT_EQ(filter_start(&request), -1);
    EXPECT_EQ(request.cgi_error, 7);
}

}  // namespace
