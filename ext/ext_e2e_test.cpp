// End-to-end: the real orvane binary serving a copy of the sample home on a free loopback
// port, spoken to with curl as a user would: the status page with its JSON and metrics, the
// administration pages behind their realm, the token and origin checks of their actions, a
// restart and a shutdown from them, and the access log written by ovxlog.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "tests/ports.h"
#include "tests/process.h"
#include "tests/support.h"
#include "tests/tools.h"
#include "tests/waiting.h"

namespace {

// A copy of site/ on a port of its own, with the binary running in it.
class SampleHome {
public:
    // Prepares the home without starting the server, so a test can still add files before start().
    // The two parameters work differently: extra_config is appended to the copied orvane.cfg,
    // while passwords takes the place of the whole orvane.aut. An empty string leaves the copied
    // file as it is.
    explicit SampleHome(const std::string& extra_config = "", const std::string& passwords = "") {
        // Assigned in the body because home_ is declared after dir: in an initialiser for dir,
        // home_ would not be constructed yet.
        dir = home_.path();
        port = free_port();
        base = "http://127.0.0.1:" + std::to_string(port);
        (void)!std::system(("cp -r '" ORVANE_SOURCE_DIR "/site/.' '" + dir + "/'").c_str());
        // Has to come after the copy, which would otherwise put an ovwin.ini of the sample home
        // over this one. The port written here is the one in base, so the server listens where
        // curl asks.
        write_file(dir + "/ovwin.ini",
                   "[PORT]\nVALUE=" + std::to_string(port) + "\n[ROOT]\nVALUE=webpages\n[CGIDIR]\nVALUE=cgi-bin\n");
        if (!extra_config.empty()) write_file(dir + "/orvane.cfg", read_file(dir + "/orvane.cfg") + extra_config);
        if (!passwords.empty()) write_file(dir + "/orvane.aut", passwords);
    }
    // A launched process is not listening at once, so the launch is followed by polling. False
    // means that no 200 came in time; most callers then print stderr.txt to show why.
    bool start() {
        server_.launch_headless(dir);
        return answers();
    }
    // True once the server answers (within WAIT_SECONDS).
    bool answers() const {
        // Curl prints 000 while the connection is refused, which counts as "not yet". The probes
        // are real requests: they raise the server's counters and leave lines in its access log,
        // so a test reading that log has to tell them from its own.
        return wait_until([&] { return code("/server-status?json") == "200"; });
    }
    // The exit status once the program ended by itself; -1 when it is still running after 10 s.
    int exit_status() { return server_.stop(0); }
    // The limit of five seconds keeps a server that hangs from blocking the test; the output is
    // then empty or partial. The arguments are text for a shell, so callers quote URLs and header
    // values themselves.
    std::string curl(const std::string& arguments) const { return command_output("curl -s -m 5 " + arguments); }
    // The body is thrown away and -w prints the status, so the result is three digits such as
    // "200", or "000" when there was no response at all. The quotes around the URL keep ? and &
    // from the shell.
    std::string code(const std::string& url, const std::string& arguments = "") const {
        return curl("-o /dev/null -w '%{http_code}' " + arguments + " '" + base + url + "'");
    }
    // Signs in, keeping the session cookie in the jar; returns the overview page.
    std::string sign_in() const { return curl("-u admin:orchid -c '" + jar() + "' '" + base + "/admin/'"); }
    std::string jar() const { return dir + "/cookies"; }
    // A file of the home ("logs/access.log", "stdout.txt").
    std::string file(const std::string& name) const { return read_file(dir + "/" + name); }

    std::string dir;
    uint16_t port = 0;
    std::string base;

private:
    // Declared before server_ and therefore destroyed after it: the directory outlives the object
    // that runs a process in it.
    TempDir home_{"ext-e2e"};
    ServerProcess server_;
};

std::string token_of(const std::string& page) {
    std::size_t at = page.find("name=\"token\" value=\"");
    // 20 is the length of the text searched for, up to and including the quote that opens the
    // value; the token is the 32 characters behind it. A page without the field gives "", which
    // the caller notices by the size.
    return at == std::string::npos ? "" : page.substr(at + 20, 32);
}

// Waits until the text is in the file (log threads write a moment after the reply).
std::string wait_for(const SampleHome& home, const std::string& name, const std::string& needle) {
    std::string text;
    // The result of the wait is dropped, but `text` keeps the last content read. After a timeout
    // the caller thus gets what the file held at the end, and has to search it again to decide and
    // to print it.
    wait_until([&] { return (text = home.file(name)).find(needle) != std::string::npos; });
    return text;
}

class SampleSite : public ::testing::Test {
protected:
    void SetUp() override {
        // GTEST_SKIP returns from SetUp and gtest then leaves out the test body, so without curl
        // no server is started.
        if (!tool_present("curl")) GTEST_SKIP() << "needs the curl command";
        ASSERT_TRUE(home.start()) << read_file(home.dir + "/stderr.txt");
    }
    SampleHome home;
};

TEST_F(SampleSite, StatusAsJsonMetricsAndPage) {
    std::string json = home.curl("-i '" + home.base + "/server-status?json'");
    EXPECT_NE(json.find("HTTP/1.0 200"), std::string::npos) << json;
    EXPECT_NE(json.find("content-type: application/json"), std::string::npos) << json;
    // The count of open connections is expected to be 1, the connection that asks. The comma
    // behind it matters: without it 10 or 12 would match too.
    for (const char* key : {"\"uptime_seconds\":", "\"requests_per_second\":", "\"connections_open\":1,",
                            "\"kilobytes_sent\":", "\"errors\":", "\"history\":{"}) {
        EXPECT_NE(json.find(key), std::string::npos) << key << "\n" << json;
    }
    // HEAD gets the header alone, an extension's page as well.
    std::string head = command_output("bash -c 'exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(home.port) +
                           " && printf \"HEAD /server-status?json HTTP/1.0\\r\\n\\r\\n\" >&3 && cat <&3'");
    EXPECT_EQ(head.rfind("HTTP/1.0 200", 0), 0u) << head;
    // find gives the first blank line, the end of the header. It must be the last four bytes of
    // the answer, so a single byte of body after it fails the check.
    EXPECT_EQ(head.find("\r\n\r\n"), head.size() - 4) << head;
    std::string metrics = home.curl("'" + home.base + "/server-status?metrics'");
    // The text searched for spans two lines: the TYPE line must be followed directly by the sample
    // it describes.
    EXPECT_NE(metrics.find("# TYPE orvane_requests_total counter\norvane_requests_total "), std::string::npos)
        << metrics;
    EXPECT_NE(metrics.find("\norvane_errors_total "), std::string::npos);
    std::string page = home.curl("'" + home.base + "/server-status'");
    EXPECT_NE(page.find("<svg id=\"chart\""), std::string::npos);
    EXPECT_EQ(page.find("http://"), std::string::npos) << "nothing is fetched from elsewhere";
}

TEST_F(SampleSite, AdministrationBehindItsRealm) {
    EXPECT_EQ(home.code("/admin/"), "401");
    EXPECT_NE(home.curl("-i '" + home.base + "/admin/'").find("WWW-Authenticate: Basic realm=\"Administration\""),
              std::string::npos);
    EXPECT_EQ(home.code("/admin/", "-u admin:wrong"), "401");
    EXPECT_EQ(home.code("/admin/", "-u guest:orchid"), "401") << "a user of another realm";
    std::string head = home.curl("-i -u admin:orchid '" + home.base + "/admin/'");
    EXPECT_NE(head.find("HTTP/1.0 200"), std::string::npos) << head;
    EXPECT_NE(head.find("set-cookie: ovadmin_session="), std::string::npos) << head;
    for (const char* page : {"/admin/hosts", "/admin/config", "/admin/logs"})
        EXPECT_EQ(home.code(page, "-u admin:orchid"), "200") << page;
    std::string config = home.curl("-u admin:orchid '" + home.base + "/admin/config'");
    EXPECT_NE(config.find("<tr class=\"file\"><th>accesslog:format</th><td>combined"), std::string::npos);
    EXPECT_EQ(config.find("$6$"), std::string::npos) << "no hash is shown";
}

TEST_F(SampleSite, ActionsNeedTheTokenAndThisServersPage) {
    // The cookie in the jar and the token in the page come from the same reply and belong
    // together; the cases below show that one without the other is refused.
    std::string token = token_of(home.sign_in());
    ASSERT_EQ(token.size(), 32u);
    // The password goes along in the refused cases too. A 403 then comes from the piece that is
    // missing or wrong, not from the realm, which answers 401.
    std::string auth = "-u admin:orchid -b '" + home.jar() + "' ";
    // Each case spoils one thing in a request that would otherwise be accepted. Curl sends -d
    // fields as a POST; -G moves the same fields into the query of a GET.
    struct Case {
        const char* what;
        std::string arguments;
    } refused[] = {
        {"GET", auth + "-G -d action=cycle -d token=" + token},
        {"no token", auth + "-d action=cycle"},
        {"a wrong token", auth + "-d action=cycle -d token=0123456789abcdef0123456789abcdef"},
        {"no session cookie", "-u admin:orchid -d action=cycle -d token=" + token},
        {"a cross-site form", auth + "-H 'Origin: http://evil.example' -d action=cycle -d token=" + token},
        {"a cross-site Referer", auth + "-e http://evil.example/x -d action=cycle -d token=" + token},
    };
    // Taken before the refused requests and compared after them, because a 403 alone does not tell
    // whether the action ran anyway. A cycle adds the name of the renamed file and so makes this
    // listing longer.
    std::string files = command_output("ls '" + home.dir + "/logs'");
    for (const Case& c : refused) EXPECT_EQ(home.code("/admin/action", c.arguments), "403") << c.what;
    EXPECT_EQ(command_output("ls '" + home.dir + "/logs'"), files) << "nothing was cycled";

    // Cycling from this server's own page renames the access log.
    std::string answer = home.curl(auth + "-H 'Origin: " + home.base + "' -d action=cycle -d token=" + token + " '" +
                                   home.base + "/admin/action'");
    EXPECT_NE(answer.find("Logs cycled"), std::string::npos) << answer;
    std::string cycled = command_output("ls '" + home.dir + "/logs'");
    EXPECT_GT(cycled.size(), files.size()) << cycled;
    EXPECT_NE(wait_for(home, "logs/orvane.log", "ovadmin: logs cycled by admin").find("logs cycled"), std::string::npos);
    EXPECT_NE(wait_for(home, "stdout.txt", "sent from another site").find("ovadmin: action refused from 127.0.0.1"),
              std::string::npos);
}

TEST_F(SampleSite, RestartThenShutdownFromThePages) {
    std::string token = token_of(home.sign_in());
    // The Referer names a page of this server, which satisfies the origin check without an Origin
    // header.
    std::string post = "-u admin:orchid -b '" + home.jar() + "' -e '" + home.base + "/admin/' ";
    std::string restart = home.curl(post + "-d action=restart -d token=" + token + " '" + home.base + "/admin/action'");
    EXPECT_NE(restart.find("Restarting"), std::string::npos) << restart;
    // The reply to the action arrives before the restart is over, so the test waits for a 200
    // again before it goes on with the same cookie and token.
    EXPECT_TRUE(home.answers());
    EXPECT_NE(wait_for(home, "logs/orvane.log", "ovadmin: restart asked by admin").find("restart asked"), std::string::npos);
    // The session outlives the restart; shutting down asks first.
    std::string confirm = home.curl(post + "-d action=shutdown -d token=" + token + " '" + home.base + "/admin/action'");
    EXPECT_NE(confirm.find("Shut down the server?"), std::string::npos) << confirm;
    // Anything but 000 means that a response came: asking for the confirmation must leave the
    // server running.
    EXPECT_NE(home.code("/server-status?json"), "000");
    std::string down = home.curl(post + "-d action=shutdown -d confirm=yes -d token=" + token + " '" + home.base +
                                 "/admin/action'");
    EXPECT_NE(down.find("The server is stopping."), std::string::npos) << down;
    // A confirmed shutdown ends the program with status 1; -1 would mean that it is still running.
    EXPECT_EQ(home.exit_status(), 1) << "stopped by itself";
}

// The name the system gives an address, or the address when it has none.
std::string system_host_name(const char* address) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    if (inet_pton(AF_INET, address, &a.sin_addr) != 1) return address;
    char name[256];
    if (getnameinfo(reinterpret_cast<sockaddr*>(&a), sizeof a, name, sizeof name, nullptr, 0, NI_NAMEREQD) != 0)
        return address;
    return name;
}

// The sample home's access log: combined lines from ovxlog with translate on, so the client
// is its address until the name is looked up (the very first line), then its name.
TEST_F(SampleSite, AccessLogInTheCombinedFormat) {
    EXPECT_EQ(home.code("/index.htm", "-A 'e2e \"agent\"' -e http://ref.example/page"), "200");
    std::string log = wait_for(home, "logs/access.log", "e2e");
    EXPECT_NE(log.find("\"GET /index.htm HTTP/1.1\" 200 "), std::string::npos) << log;
    EXPECT_NE(log.find(" \"http://ref.example/page\" \"e2e \\x22agent\\x22\"\n"), std::string::npos) << log;
    EXPECT_EQ(log.rfind("127.0.0.1 - - [", 0), 0u) << log;
    const std::string named = system_host_name("127.0.0.1") + " - - [";
    EXPECT_TRUE(wait_until([&] {
        (void)home.code("/index.htm?translated");
        std::string text = home.file("logs/access.log");
        for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
            std::string line = text.substr(at, end - at);
            if (line.rfind(named, 0) == 0 && line.find("GET /index.htm?translated") != std::string::npos) return true;
        }
        return false;
    })) << named << "\n" << home.file("logs/access.log");
}

// The answers of a program and of an extension keep the request's Referer and User-Agent in
// the access log, and a Status line is the status logged, whether the plain log or ovxlog
// writes the line.
TEST(SampleSiteLogs, ProgramAndExtensionAnswersAreLoggedWithTheRequestsFields) {
    if (!tool_present("curl")) GTEST_SKIP() << "needs the curl command";
    // The empty addition keeps the sample's settings, under which ovxlog writes the access log;
    // extended = 0 hands the same log to the plain writer. Both must pass the same checks.
    for (const char* writer : {"", "[accesslog]\nextended = 0\n"}) {
        SCOPED_TRACE(*writer ? "plain" : "ovxlog");
        SampleHome home(writer);
        // Written between the constructor, which makes the home, and start(). The script exits
        // normally and sets 404 in its Status line, so the logged status has to come from that
        // line.
        write_file(home.dir + "/cgi-bin/gone.sh", "#!/bin/sh\nprintf 'Status: 404 Gone\\r\\nContent-Type: text/plain\\r\\n\\r\\nno\\n'\n");
        ASSERT_EQ(chmod((home.dir + "/cgi-bin/gone.sh").c_str(), 0755), 0);
        ASSERT_TRUE(home.start()) << read_file(home.dir + "/stderr.txt");
        const std::string fields = "-A probe/7 -e http://ref.example/from ";
        EXPECT_EQ(home.code("/cgi-bin/hello.sh", fields), "200");
        EXPECT_EQ(home.code("/cgi-bin/gone.sh", fields), "404");
        EXPECT_EQ(home.code("/server-status?json", fields), "200");
        std::string log = wait_for(home, "logs/access.log", "/server-status?json HTTP/1.1\" 200");
        for (const char* line : {"\"GET /cgi-bin/hello.sh HTTP/1.1\" 200 ", "\"GET /cgi-bin/gone.sh HTTP/1.1\" 404 ",
                                 "\"GET /server-status?json HTTP/1.1\" 200 "}) {
            std::size_t at = log.rfind(line);  // the start-up probes come first
            ASSERT_NE(at, std::string::npos) << line << "\n" << log;
            // The search is confined to the rest of this one line, up to its newline; otherwise
            // the fields of a neighbouring request could satisfy it.
            std::string rest = log.substr(at, log.find('\n', at) - at);
            EXPECT_NE(rest.find(" \"http://ref.example/from\" \"probe/7\""), std::string::npos) << rest;
        }
        std::string errors = wait_for(home, "logs/errors.log", "gone.sh");
        // The 404 from the script's Status line is enough to put the request in the error log,
        // while hello.sh, answered with 200, must be absent from it.
        EXPECT_NE(errors.find("] 404 \"<any>::GET /cgi-bin/gone.sh HTTP/1.1\""), std::string::npos) << errors;
        EXPECT_EQ(errors.find("hello.sh"), std::string::npos) << errors;
    }
}

TEST(SampleSiteSettings, AdminOffOrWithoutRealm) {
    if (!tool_present("curl")) GTEST_SKIP() << "needs the curl command";
    {
        // The braces destroy this home and its process object before the second home is built.
        SampleHome home("[security]\nadmin = 0\n");
        ASSERT_TRUE(home.start());
        EXPECT_EQ(home.code("/admin/", "-u admin:orchid"), "403");
    }
    // These passwords replace the sample's and hold a section for /private alone, so nothing
    // protects /admin. The request below carries no credentials and still gets 403, not 401: the
    // refusal comes from the extension, not from a realm.
    SampleHome home("", "[/private]\nguest = orchid\n");
    ASSERT_TRUE(home.start());
    std::string page = home.curl("-i '" + home.base + "/admin/'");
    EXPECT_EQ(page.rfind("HTTP/1.0 403 Forbidden\r\n", 0), 0u) << page;
    EXPECT_NE(page.find("Administration is not protected"), std::string::npos) << page;
    EXPECT_EQ(page.find("name=\"token\""), std::string::npos);
    EXPECT_NE(wait_for(home, "logs/orvane.log", "no realm protects /admin").find("add a section [/admin]"),
              std::string::npos);
    // The status the extension's Status line gave is the one logged.
    std::string log = wait_for(home, "logs/access.log", "/admin/");
    EXPECT_NE(log.find("\"GET /admin/ HTTP/1.1\" 403 "), std::string::npos) << log;
}

}  // namespace
