// Virtual hosts loaded from a home of their own: names, layered tables, directories,
// password files, and the reload of a host whose file changed.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <cstdlib>
#include <string>

#include "http/http.h"
#include "http/vhosts.h"
#include "kernel/kernel.h"
#include "kernel/logagent.h"
#include "request/defaults.h"
#include "tests/util_support.h"
#include "util/config.h"

namespace {

// Moves the file's modification time into the future, so that a reload sees it changed.
void touch_later(const std::string& path) {
    struct stat st{};
    stat(path.c_str(), &st);
    // utimbuf counts whole seconds, so five are added: a file rewritten within the second in which
    // it was loaded could otherwise show the same time and pass for unchanged. The access time is
    // kept.
    utimbuf times{st.st_atime, st.st_mtime + 5};
    utime(path.c_str(), &times);
}

// Each test runs in a temporary working directory, where the relative names in the configuration
// files resolve, with a kernel started and ended around it. main_config and http_state are globals
// filled here and released in TearDown, so a test may replace main_config but must leave a table
// that symtab_free can take.
class VirtualHostsTest : public ::testing::Test {
protected:
    std::string dir;
    // Tracked heap bytes before the kernel starts. TearDown expects the same figure, so a block
    // left behind by a test, or by the code it runs, fails that test.
    uint32_t before = 0;
    // Allocated by getcwd with malloc, hence released with std::free.
    char* old_dir = nullptr;

    void SetUp() override {
        before = heap_bytes_in_use();
        char tmpl[] = "/tmp/orvane-vh-XXXXXX";
        dir = mkdtemp(tmpl);
        old_dir = getcwd(nullptr, 0);
        ASSERT_EQ(chdir(dir.c_str()), 0);
        write_file("orvane.cfg",
                   "[server]\nrefresh = 0\n[security]\nfilename = \"\"\n"
                   "[virtual-hosts]\nintranet = intranet.cfg\n10.0.0.1 = byaddress.cfg\n");
        write_file("intranet.cfg", "[server]\nwebpages = intra\nkeep-alive-max = 5\n");
        write_file("byaddress.cfg", "[server]\ncgi-bin = scripts\n");
        // orvane.cfg does not name this file, yet the base host picks it up as the built-in
        // choice. Its roundabout path must come out as "site".
        write_file("basehost.cfg", "[server]\nwebpages = ./site/../site\n");
        ASSERT_EQ(kernel_init(), 0);
        ASSERT_EQ(log_init(), 0);
        main_config = config_load(nullptr, "orvane.cfg");
        // Heap copies, not literals: loading the hosts puts another root in place, and TearDown
        // frees whatever the two pointers hold by then.
        http_state.webpages_root = heap_strdup(nullptr, "webpages");  // the built-in default
        http_state.cgi_root = heap_strdup(nullptr, "cgi");
    }
    void TearDown() override {
        free_virtual_hosts();
        heap_free_ptr(&http_state.webpages_root);
        heap_free_ptr(&http_state.cgi_root);
        symtab_free(main_config);
        main_config = nullptr;
        kernel_term();
        // Leaves the temporary directory before it is removed, and restores the one the next test
        // starts from.
        ASSERT_EQ(chdir(old_dir), 0);
        std::free(old_dir);
        (void)!system(("rm -rf '" + dir + "'").c_str());
        EXPECT_EQ(heap_bytes_in_use(), before);
    }
};

TEST_F(VirtualHostsTest, HostsTheirNamesDirectoriesAndReload) {
    ASSERT_TRUE(load_virtual_hosts(nullptr));
    virtual_host* intranet = find_virtual_host("intranet");
    virtual_host* address = find_virtual_host("10.0.0.1");
    virtual_host* base = find_virtual_host(DEFAULT_HOST_NAME);
    // Stops the test on a missing host, as the checks below dereference all three.
    ASSERT_TRUE(intranet && address && base);
    EXPECT_STREQ(config_value(intranet->config, "server:hostname"), "intranet");
    EXPECT_EQ(symtab_find(address->config, "server:hostname"), nullptr) << "a dotted name sets none";
    EXPECT_STREQ(intranet->webpages, "intra");
    EXPECT_STREQ(address->webpages, "webpages") << "none of its own: the root as it was before the base host";
    EXPECT_STREQ(address->cgi_bin, "scripts");
    EXPECT_STREQ(base->webpages, "site") << "the built-in root gives way to the base host's, cleaned";
    EXPECT_STREQ(http_state.webpages_root, "site");
    EXPECT_EQ(intranet->passwords->count, 0) << "security:filename \"\" gives an empty table";
    EXPECT_STREQ(config_value(intranet->config, "server:refresh"), "0") << "orvane.cfg is layered in";
    // What every request reads is taken from each host's own table.
    EXPECT_EQ(intranet->settings.keep_alive_max, 5);
    // No file written here sets this limit for the base host, so the expected number is read from
    // its own table.
    EXPECT_EQ(base->settings.keep_alive_max, std::atoi(config_value(base->config, "server:keep-alive-max")));
    EXPECT_STREQ(base->settings.cgi_url, config_value(base->config, "server:cgi-url"));

    // A kept connection holds the host's texts under the host's settings generation.
    http_request request{};
    request_init(&request);
    auto use_host = [&request](const virtual_host* host) {
        request_set_host(&request, host->name, host->webpages, host->cgi_bin, host->webmask,
                         host->settings.generation);
    };
    // The first request is given the host as first loaded, so the connection has already used
    // "intra" when the file changes.
    use_host(intranet);
    request_next(&request);

    write_file("intranet.cfg", "[server]\nwebpages = intra2\nkeep-alive-max = 9\ncgi-url = /run\n");
    touch_later("intranet.cfg");
    // False although a host was reloaded: the next test gets true when orvane.cfg itself has
    // changed.
    EXPECT_FALSE(reload_virtual_hosts());
    // Looked up again by name, here and below, so that nothing depends on the earlier pointer
    // outliving the reload.
    EXPECT_STREQ(find_virtual_host("intranet")->webpages, "intra2");
    use_host(find_virtual_host("intranet"));
    EXPECT_STREQ(request.webpages_dir, "intra2") << "the next request takes the reloaded host's texts";
    // No reload happens before this further request, so the generation is the same and the
    // directory must be too.
    request_next(&request);
    use_host(find_virtual_host("intranet"));
    EXPECT_STREQ(request.webpages_dir, "intra2");
    request_reset(&request);
    EXPECT_EQ(find_virtual_host("intranet")->settings.keep_alive_max, 9) << "taken again from the reloaded file";
    EXPECT_STREQ(find_virtual_host("intranet")->settings.cgi_url, "/run");
    // The rewritten file gives no hostname, so the reload has to set it again from the host's
    // name.
    EXPECT_STREQ(config_value(find_virtual_host("intranet")->config, "server:hostname"), "intranet");
    EXPECT_STREQ(find_virtual_host("10.0.0.1")->cgi_bin, "scripts");
}

// The main configuration is loaded one way at start-up and on reload: orvane.cfg and its
// defaults file, nothing else; it stays the table of orvane.cfg, so later edits are seen.
TEST_F(VirtualHostsTest, MainConfigurationReloadsAsItWasLoaded) {
    write_file("orvane.cfg", "[server]\ndefaults = more.cfg\nbase-host = base.cfg\nrefresh = 0\n"
                             "[security]\nfilename = \"\"\n");
    write_file("more.cfg", "[server]\ntimeout = 7\n");
    write_file("base.cfg", "[server]\nkeep-alive-max = 3\n");
    // SetUp loaded a table from the earlier text. It is freed first, since overwriting the pointer
    // would leave its blocks in the heap count.
    symtab_free(main_config);
    main_config = load_main_config(nullptr);
    ASSERT_NE(main_config, nullptr);
    EXPECT_STREQ(symtab_value(main_config, "filename", ""), "orvane.cfg");
    EXPECT_STREQ(config_value(main_config, "server:timeout"), "7");
    EXPECT_FALSE(config_changed(main_config));
    ASSERT_TRUE(load_virtual_hosts(nullptr));
    EXPECT_STREQ(config_value(find_virtual_host(DEFAULT_HOST_NAME)->config, "server:keep-alive-max"), "3");

    // The second round reloads a table that itself came from a reload; refresh goes 20, then 21,
    // to tell the two apart.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        write_file("orvane.cfg", "[server]\ndefaults = more.cfg\nbase-host = base.cfg\nrefresh = " +
                                     std::to_string(20 + round) + "\n[security]\nfilename = \"\"\n");
        touch_later("orvane.cfg");
        // Writing the file sets its time back to now. If round 0 ended at T+5, round 1 in the same
        // second would reach T+5 again and look unchanged; the second touch makes it T+10.
        if (round) touch_later("orvane.cfg");
        EXPECT_TRUE(reload_virtual_hosts());
        EXPECT_STREQ(config_value(main_config, "server:refresh"), round ? "21" : "20");
        EXPECT_STREQ(config_value(main_config, "server:timeout"), "7");
        EXPECT_EQ(symtab_find(main_config, "server:keep-alive-max"), nullptr) << "the base host stays its own";
        EXPECT_EQ(symtab_find(main_config, "server:webpages"), nullptr) << "nor is the built-in base-host file read";
        EXPECT_STREQ(config_value(main_config, "server:base-host"), "base.cfg");
        EXPECT_STREQ(symtab_value(main_config, "filename", ""), "orvane.cfg");
    }
}

TEST_F(VirtualHostsTest, MissingPasswordFileStopsTheServer) {
    // The host's own section overrides the empty name layered in from orvane.cfg, so this file is
    // really looked for.
    write_file("intranet.cfg", "[security]\nfilename = nowhere.aut\n");
    symtab_free(main_config);
    main_config = config_load(nullptr, "orvane.cfg");
    EXPECT_FALSE(load_virtual_hosts(nullptr));
    EXPECT_STREQ(server_error_text, "'nowhere.aut' not found - No such file or directory");
    EXPECT_NE(find_virtual_host(DEFAULT_HOST_NAME), nullptr) << "the loading is completed first";
}

}  // namespace
