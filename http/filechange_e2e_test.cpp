// End-to-end: files that have been left alone long enough for the server to keep their
// status and contents between requests, changed on disk between two requests (at once
// before the next request, or while the server is idle); the request right after each
// change answers with the file as it is then.
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include "tests/ports.h"
#include "tests/process.h"
#include "tests/util_support.h"

namespace {

std::string status_line(const std::string& reply) { return reply.substr(0, reply.find("\r\n")); }
std::string body_of(const std::string& reply) {
    std::size_t end = reply.find("\r\n\r\n");
    return end == std::string::npos ? "" : reply.substr(end + 4);
}

struct Change {
    const char* what;
    std::function<void(const std::string& dir)> apply;  // on the case's directory
    const char* status;                                 // status line after the change
    const char* body;                                   // body after the change (200 only)
};

}  // namespace

TEST(FileChanges, TheRequestAfterAChangeOnDiskSeesIt) {
    char tmpl[] = "/tmp/orvane-changes-XXXXXX";
    std::string home = mkdtemp(tmpl);
    uint16_t port = free_port();
    std::string root = home + "/webpages";  // an absolute root: names the server may keep
    const Change changes[] = {
        {"rewritten, same length", [](const std::string& d) { write_file(d + "/page.htm", "version two\n"); },
         "HTTP/1.0 200 Ok", "version two\n"},
        {"rewritten, longer", [](const std::string& d) { write_file(d + "/page.htm", "a longer version\n"); },
         "HTTP/1.0 200 Ok", "a longer version\n"},
        {"replaced by a rename",
         [](const std::string& d) {
             write_file(d + "/next.htm", "the replacement\n");
             ASSERT_EQ(std::rename((d + "/next.htm").c_str(), (d + "/page.htm").c_str()), 0);
         },
         "HTTP/1.0 200 Ok", "the replacement\n"},
        {"no longer readable", [](const std::string& d) { ASSERT_EQ(chmod((d + "/page.htm").c_str(), 0200), 0); },
         "HTTP/1.0 404 Not found", nullptr},
        {"removed", [](const std::string& d) { ASSERT_EQ(unlink((d + "/page.htm").c_str()), 0); },
         "HTTP/1.0 404 Not found", nullptr},
        {"renamed away",
         [](const std::string& d) { ASSERT_EQ(std::rename((d + "/page.htm").c_str(), (d + "/gone.htm").c_str()), 0); },
         "HTTP/1.0 404 Not found", nullptr},
        {"its directory renamed",
         [](const std::string& d) { ASSERT_EQ(std::rename(d.c_str(), (d + "-moved").c_str()), 0); },
         "HTTP/1.0 404 Not found", nullptr},
    };
    const std::string first = "version one\n";
    ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
    // Each change twice: made just before the request, and made while the server is idle
    // (which reads its notification queues then), after a burst of changes beside the page.
    auto case_dir = [&](std::size_t i, bool idle) { return root + (idle ? "/idle" : "/d") + std::to_string(i); };
    for (bool idle : {false, true}) {
        for (std::size_t i = 0; i < std::size(changes); ++i) {
            std::string d = case_dir(i, idle);
            ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
            write_file(d + "/page.htm", first);
            write_file(d + "/beside.htm", first);
        }
    }
    write_file(home + "/ovwin.ini", "[PORT]\nVALUE=" + std::to_string(port) + "\n[ROOT]\nVALUE=" + root +
                                        "\n[CGIDIR]\nVALUE=" + home + "/cgi-bin\n");
    write_file(home + "/orvane.cfg",
               "[server]\nipaddress = 127.0.0.1\nkeep-alive = 1\n[accesslog]\nenabled = 0\n"
               "[errorlog]\nenabled = 0\n[serverlog]\nenabled = 0\n[security]\nfilename = \"\"\n");
    ServerProcess server;
    server.launch_headless(home);
    ASSERT_TRUE(server.wait_listening({port})) << read_file(home + "/stderr.txt");
    // Files changed less than two seconds ago are looked at anew each time: let them settle.
    std::this_thread::sleep_for(std::chrono::milliseconds(2200));

    for (bool idle : {false, true}) {
        for (std::size_t i = 0; i < std::size(changes); ++i) {
            const Change& c = changes[i];
            SCOPED_TRACE(std::string(c.what) + (idle ? ", while idle" : ""));
            std::string d = case_dir(i, idle);
            std::string path = d.substr(root.size()) + "/page.htm";
            for (int n = 0; n < 3; ++n) {  // asked again and again: kept by now
                std::string reply = http_get(port, path);
                ASSERT_EQ(status_line(reply), "HTTP/1.0 200 Ok") << reply;
                ASSERT_EQ(body_of(reply), first);
            }
            if (idle) {
                for (int n = 0; n < 2000; ++n) ASSERT_EQ(chmod((d + "/beside.htm").c_str(), n % 2 ? 0644 : 0600), 0);
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            c.apply(d);
            if (idle) std::this_thread::sleep_for(std::chrono::milliseconds(100));
            std::string reply = http_get(port, path);
            EXPECT_EQ(status_line(reply), c.status) << reply;
            if (c.body) {
                EXPECT_EQ(body_of(reply), c.body);
            }
        }
    }
    EXPECT_EQ(server.stop(SIGTERM), 0);
    (void)!std::system(("rm -rf '" + home + "'").c_str());
    release_port(port);
}
