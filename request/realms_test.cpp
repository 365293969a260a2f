/*
 * Checks how a request is admitted or refused by a password table: which section covers its URL,
 * whether the given credentials match, and whether the client address passes the section's mask.
 * The access tests follow one path: load_passwords turns text into a table, ask fills the request
 * record directly, and realm_access_check_from decides from the two plus a client address passed
 * as text. The outcome is read from three places: the return value, request.realm and the update
 * output. The smaller steps (find_realm, password_matches, load_webmask, is_control_key) are also
 * tested alone. Tests of the "local" mask need a real connected socket, since that mask depends on
 * the server end's own address.
 */
#include "request/realms.h"

#include <arpa/inet.h>
#include <crypt.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "tests/request_support.h"
#include "util/config.h"
#include "util/memory.h"

namespace {

// A crypt(3) hash of `password` with a fixed salt for the method of `prefix`.
std::string hash_of(const char* prefix, const char* password) {
    // The salt bytes are constant, so the same prefix and password give the same hash on each
    // call. PasswordMatches relies on this when it offers a stored hash as the password.
    char setting[CRYPT_GENSALT_OUTPUT_SIZE];
    static const char random_bytes[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    if (!crypt_gensalt_rn(prefix, 0, random_bytes, sizeof random_bytes, setting, sizeof setting)) return "";
    // Must start zeroed, as crypt_rn expects on first use. The returned hash points into this
    // object, so it has to be copied into the std::string before the function ends.
    crypt_data data{};
    const char* hash = crypt_rn(password, setting, &data, sizeof data);
    EXPECT_TRUE(hash && hash[0] == '$') << prefix;
    return hash && hash[0] == '$' ? hash : "no hash";
}

// A password table read from a file (sorted, with section symbols), a configuration and a
// request record; every test ends with the record reset and the allocator where it started.
class Realms : public RequestTest {
protected:
    void SetUp() override {
        // A fatal failure here skips the test body, but TearDown still runs; passwords is then
        // still null.
        ASSERT_TRUE(home_.ok());
        RequestTest::SetUp();
        load_passwords(
            "[/]\n"
            "all = *\n"
            "root = toor\n"
            "[/private]\n"
            "realm = Private pages\n"
            "alice = Wonder\n"
            "bob = -\n"
            "carol = *SSL\n"
            "http-update = 1\n"
            "[members]\n"
            "dave = " + hash_of("$6$", "sesame") + "\n"
            "[/local]\n"
            "webmask = local\n"
            "all = *\n"
            "[/lan]\n"
            "webmask = !10.0.0.1, 10.*\n"
            "all = *\n"
            "[/listed]\n"
            "webmask = @mask.txt\n"
            "all = *\n");
    }
    void TearDown() override {
        request_reset(&request);
        symtab_free(passwords);
        RequestTest::TearDown();
    }
    // Replaces the current table, so pointers into the old one are dead afterwards. The assertion
    // leaves this helper alone, not its caller: a test that goes on to use the table should wrap
    // the call in ASSERT_NO_FATAL_FAILURE.
    void load_passwords(const std::string& text) {
        symtab_free(passwords);
        write_file("orvane.aut", text);
        passwords = config_load(nullptr, "orvane.aut");
        ASSERT_NE(passwords, nullptr);
    }
    // A request for `url` with optional credentials (null: none).
    void ask(const char* url, const char* user = nullptr, const char* password = nullptr) {
        // Must come first: the fields below are assigned without freeing what they held. Since
        // request_parse is bypassed, no lower-casing of the user, slash collapsing or dot
        // resolution takes place, and the check sees the texts exactly as written.
        fresh();
        // Allocated outside the record's memory transaction; request_reset adopts such loose texts
        // through gather_texts before it releases them.
        request.url = heap_strdup(nullptr, url);
        if (user) request.user = heap_strdup(nullptr, user);
        if (password) request.password = heap_strdup(nullptr, password);
    }

    TempWorkDir home_{"realms"};
    symbol_table* passwords = nullptr;
};

// The buffer is both input and output: find_realm overwrites the URL with the section's name as
// the table spells it. Sections match whole path components, so "/privatex" falls back to "/"
// while "/private/deep/er/x" stays in "/private".
TEST_F(Realms, FindRealm) {
    struct Case {
        const char* url;
        int result;
        const char* section;
    } cases[] = {
        {"/private/x.htm", 1, "/private"},
        {"/private", 1, "/private"},
        {"/PRIVATE/X.htm", 1, "/private"},
        {"//private//x.htm", 1, "/private"},
        {"/private/deep/er/x", 1, "/private"},
        {"/public/y.htm", 1, "/"},
        {"/privatex", 1, "/"},
        {"/members/list", 1, "members"},
        {"/", 1, "/"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        ask(c.url);
        char copy[256];
        std::strcpy(copy, c.url);
        EXPECT_EQ(find_realm(&request, passwords, copy), c.result);
        EXPECT_STREQ(copy, c.section);
    }
    // Without a "[/]" section there is no fallback, so "/public/y.htm" belongs to no section and
    // the result is 0.
    load_passwords("[private]\nalice = x\n");
    char copy[64] = "/private/x.htm";
    EXPECT_EQ(find_realm(&request, passwords, copy), 1);
    EXPECT_STREQ(copy, "private");
    std::strcpy(copy, "/public/y.htm");
    EXPECT_EQ(find_realm(&request, passwords, copy), 0);
}

TEST_F(Realms, PasswordMatches) {
    // Kept in a named string because one row holds a pointer to its text.
    const std::string sesame_hash = hash_of("$6$", "sesame");
    // An empty stored password accepts an empty one, but "-" and "*SSL" refuse even their own
    // text. Several "$6$" rows share one stored hash with different passwords, so a verdict
    // remembered by the hash alone would give a wrong answer.
    struct Case {
        int line;
        std::string stored;
        const char* given;
        bool expected;
    } cases[] = {
        {__LINE__, "Wonder", "Wonder", true},
        {__LINE__, "Wonder", "wonder", false},
        {__LINE__, "Wonder", "Wonde", false},
        {__LINE__, "Wonder", "Wonderland", false},
        {__LINE__, "", "", true},
        {__LINE__, "-", "-", false},
        {__LINE__, "*SSL", "*SSL", false},
        {__LINE__, "x", "*SSL", false},
        {__LINE__, hash_of("$1$", "sesame"), "sesame", true},
        {__LINE__, hash_of("$5$", "sesame"), "sesame", true},
        {__LINE__, hash_of("$6$", "sesame"), "sesame", true},
        {__LINE__, hash_of("$2b$", "sesame"), "sesame", true},
        {__LINE__, hash_of("$y$", "sesame"), "sesame", true},
        {__LINE__, hash_of("$6$", "sesame"), "Sesame", false},
        {__LINE__, hash_of("$y$", "sesame"), "", false},
        {__LINE__, hash_of("$6$", "sesame"), sesame_hash.c_str(), false},
        {__LINE__, "$6$broken", "sesame", false},
    };
    for (int round = 0; round < 2; ++round) {  // the second round is answered from the verdicts
        for (const Case& c : cases) {
            SCOPED_TRACE(c.line);
            EXPECT_EQ(password_matches(c.stored.c_str(), c.given), c.expected);
        }
    }
    EXPECT_FALSE(password_matches(nullptr, "x"));
    EXPECT_FALSE(password_matches("x", nullptr));
}

TEST_F(Realms, AccessCheck) {
    write_file("mask.txt", "192.168.1.*\n10.1.1.1\n");
    // Without credentials /public is open through "all = *", yet alice is refused there because
    // that section does not list her. Control keys such as "realm" cannot log in as users. An
    // ssl_user gets in when the entry is "*SSL", as for carol, but not when it holds a password,
    // as for alice.
    struct Case {
        int line;
        const char* url;
        const char* user;
        const char* password;
        const char* client;
        const char* ssl_user;
        int expected;
        const char* realm;
        uint16_t update;
    } cases[] = {
        {__LINE__, "/private/x.htm", "alice", "Wonder", "1.2.3.4", nullptr, REALM_ALLOWED, "Private pages", 1},
        {__LINE__, "/private/x.htm", "alice", "wonder", "1.2.3.4", nullptr, REALM_UNAUTHORIZED, "Private pages", 1},
        {__LINE__, "/private/x.htm", nullptr, nullptr, "1.2.3.4", nullptr, REALM_UNAUTHORIZED, "Private pages", 1},
        {__LINE__, "/private/x.htm", "bob", "-", "1.2.3.4", nullptr, REALM_UNAUTHORIZED, "Private pages", 1},
        {__LINE__, "/private/x.htm", "carol", "*SSL", "1.2.3.4", nullptr, REALM_UNAUTHORIZED, "Private pages", 1},
        {__LINE__, "/private/x.htm", nullptr, nullptr, "1.2.3.4", "carol", REALM_ALLOWED, "Private pages", 1},
        {__LINE__, "/private/x.htm", nullptr, nullptr, "1.2.3.4", "alice", REALM_UNAUTHORIZED, "Private pages", 1},
        {__LINE__, "/private/x.htm", "realm", "Private pages", "1.2.3.4", nullptr, REALM_UNAUTHORIZED,
         "Private pages", 1},
        {__LINE__, "/private/x.htm", "http-update", "1", "1.2.3.4", nullptr, REALM_UNAUTHORIZED, "Private pages", 1},
        {__LINE__, "/public/y.htm", nullptr, nullptr, "1.2.3.4", nullptr, REALM_ALLOWED, "/", 0},
        {__LINE__, "/public/y.htm", "alice", "Wonder", "1.2.3.4", nullptr, REALM_UNAUTHORIZED, "/", 0},
        {__LINE__, "/public/y.htm", "root", "toor", "1.2.3.4", nullptr, REALM_ALLOWED, "/", 0},
        {__LINE__, "/members/a", "dave", "sesame", "1.2.3.4", nullptr, REALM_ALLOWED, "members", 0},
        {__LINE__, "/members/a", "dave", "sesamE", "1.2.3.4", nullptr, REALM_UNAUTHORIZED, "members", 0},
        {__LINE__, "/lan/x", nullptr, nullptr, "10.0.0.2", nullptr, REALM_ALLOWED, "/lan", 0},
        {__LINE__, "/lan/x", nullptr, nullptr, "10.0.0.1", nullptr, REALM_UNAUTHORIZED, "/lan", 0},
        {__LINE__, "/lan/x", nullptr, nullptr, "11.0.0.1", nullptr, REALM_UNAUTHORIZED, "/lan", 0},
        {__LINE__, "/listed/x", nullptr, nullptr, "192.168.1.9", nullptr, REALM_ALLOWED, "/listed", 0},
        {__LINE__, "/listed/x", nullptr, nullptr, "10.1.1.1", nullptr, REALM_ALLOWED, "/listed", 0},
        {__LINE__, "/listed/x", nullptr, nullptr, "10.1.1.2", nullptr, REALM_UNAUTHORIZED, "/listed", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        ask(c.url, c.user, c.password);
        // Neither 0 nor 1, so a check that leaves the output unwritten fails the comparison below.
        uint16_t update = 7;
        EXPECT_EQ(realm_access_check_from(&request, passwords, c.client, 0, c.ssl_user, &update), c.expected);
        // The realm is the section's "realm" value, or the section name when it has none, and it
        // is set on refusals too.
        EXPECT_EQ(text_of(request.realm), text_of(c.realm));
        EXPECT_EQ(update, c.update);
    }
}

// A wrong password costs one hash computation whether the user exists or not, so that
// the time of a refusal does not tell which names are users.
TEST_F(Realms, UnknownUsersCostWhatKnownUsersCost) {
    std::string hash = "$6$orvanesite$80xQh2hyoJxamsb9K8b.qNCP5olBA80oQA/E2lpM7HORylnn1EhZRB9RaCutGqWs/"
                       "heW3v52mY27tWyCKEPeF/";
    ASSERT_NO_FATAL_FAILURE(load_passwords("[/vault]\nrealm = Vault\nguest = " + hash + "\n"));
    // The wrong passwords differ from row to row because password_matches answers repeated pairs
    // from remembered verdicts, which would cost no computation.
    struct Case {
        const char* user;
        const char* password;
    } cases[] = {{"guest", "wrong one"}, {"nobody", "wrong two"}, {"Guest2", "orchid"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.user);
        ask("/vault/x.htm", c.user, c.password);
        uint32_t before = realm_hash_computations();
        EXPECT_EQ(realm_access_check_from(&request, passwords, "1.2.3.4", 0, nullptr, nullptr), REALM_UNAUTHORIZED);
        EXPECT_EQ(realm_hash_computations() - before, 1u);
    }
    // Shows that "orchid" is guest's real password, so the refusal of "Guest2" above came from the
    // name.
    ask("/vault/x.htm", "guest", "orchid");
    EXPECT_EQ(realm_access_check_from(&request, passwords, "1.2.3.4", 0, nullptr, nullptr), REALM_ALLOWED);
}

TEST_F(Realms, DecidedAfreshForEveryRequest) {
    ask("/private/x.htm", "alice", "Wonder");
    uint16_t update = 0;
    ASSERT_EQ(realm_access_check_from(&request, passwords, "1.2.3.4", 0, nullptr, &update), REALM_ALLOWED);
    EXPECT_EQ(update, 1);
    // The next request on the same connection lies outside every area.
    load_passwords("[/private]\nalice = Wonder\nhttp-update = 1\n");
    // The record is deliberately not reset: realm and alice's credentials remain from the first
    // check, and the second must clear both realm and update itself.
    heap_free(request.url);
    request.url = heap_strdup(nullptr, "/public/y.htm");
    EXPECT_EQ(realm_access_check_from(&request, passwords, "1.2.3.4", 0, nullptr, &update), REALM_ALLOWED);
    EXPECT_EQ(update, 0);
    EXPECT_EQ(request.realm, nullptr);
}

// The configured password opens the area under a name the table does not know. An empty setting
// admits nobody, although password_matches accepts an empty pair.
TEST_F(Realms, Superuser) {
    struct Case {
        int line;
        std::string superuser;
        const char* user;
        const char* password;
        int expected;
    } cases[] = {
        {__LINE__, "master", "anyone", "master", REALM_ALLOWED},
        {__LINE__, "master", "alice", "Master", REALM_UNAUTHORIZED},
        {__LINE__, hash_of("$5$", "master"), "x", "master", REALM_ALLOWED},
        {__LINE__, hash_of("$5$", "master"), "x", "other", REALM_UNAUTHORIZED},
        {__LINE__, "", "x", "", REALM_UNAUTHORIZED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        symtab_put(config, "security:superuser", c.superuser.c_str());
        ask("/private/x.htm", c.user, c.password);
        EXPECT_EQ(realm_access_check_from(&request, passwords, "1.2.3.4", 0, nullptr, nullptr), c.expected);
        // Admission as superuser leaves realm null, while a refusal still names the area.
        EXPECT_EQ(request.realm == nullptr, c.expected == REALM_ALLOWED);
    }
}

// A connected pair of loopback sockets: the server end's local address is 127.0.0.1.
struct Loopback {
    int listener = -1, client = -1, server = -1;
    // Port 0 lets the system pick a free port, which getsockname reads back for the connect. A
    // failed step returns early and leaves server at -1, so users must check it first.
    Loopback() {
        listener = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener, 1) != 0 ||
            getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            return;
        // Connecting before accepting works in one thread because the listen backlog completes the
        // connection.
        client = socket(AF_INET, SOCK_STREAM, 0);
        if (connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return;
        server = accept(listener, nullptr, nullptr);
    }
    ~Loopback() {
        for (int fd : {listener, client, server})
            if (fd >= 0) close(fd);
    }
};

TEST_F(Realms, LocalMaskAndAddressCheck) {
    Loopback pair;
    ASSERT_GE(pair.server, 0);
    auto socket = static_cast<uint32_t>(pair.server);
    // The "local" mask admits a client whose address equals the socket's local address, here
    // 127.0.0.1.
    ask("/local/x");
    EXPECT_EQ(realm_access_check_from(&request, passwords, "127.0.0.1", socket, nullptr, nullptr), REALM_ALLOWED);
    EXPECT_EQ(realm_access_check_from(&request, passwords, "10.9.9.9", socket, nullptr, nullptr),
              REALM_UNAUTHORIZED);
    // This variant takes the client address from the socket's peer instead of from an argument.
    EXPECT_EQ(realm_access_check(&request, passwords, socket, nullptr, nullptr), REALM_ALLOWED);

    struct Case {
        const char* webmask;
        bool expected;
    } cases[] = {{"*", true}, {"127.*", true}, {"10.*", false}, {"local", true}, {"!127.0.0.1 *", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.webmask);
        fresh();
        request.webmask = heap_strdup(nullptr, c.webmask);
        EXPECT_EQ(client_address_check(&request, socket), c.expected);
    }
    EXPECT_TRUE(client_address_matches("local", "127.0.0.1", socket));
    EXPECT_FALSE(client_address_matches("local", "10.0.0.1", socket));
    fresh();  // no mask chosen yet: everybody
    EXPECT_TRUE(client_address_check(&request, socket));
}

TEST_F(Realms, LoadWebmask) {
    write_file("mask.txt", "10.* 11.*");
    Loopback pair;
    ASSERT_GE(pair.server, 0);
    // "local" becomes the server end's address when a socket is given and stays as written for
    // socket 0. File content comes back unchanged.
    struct Case {
        const char* setting;
        uint32_t socket;
        const char* expected;
    } cases[] = {
        {"@mask.txt", 0, "10.* 11.*"},
        {"@missing.txt", 0, "*"},
        {"local", static_cast<uint32_t>(pair.server), "127.0.0.1"},
        {"local", 0, "local"},
        {"1.2.3.*", 0, "1.2.3.*"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.setting);
        // The caller owns the returned block and must free it.
        char* mask = load_webmask(c.setting, c.socket);
        ASSERT_NE(mask, nullptr);
        EXPECT_STREQ(mask, c.expected);
        heap_free(mask);
    }
}

// Names match whole and in any letter case: "REALM" is a control key, "realms" and "http" are not.
TEST_F(Realms, ControlKeys) {
    for (const char* key : {"realm", "webmask", "http-update", "http-put", "http-delete", "REALM"})
        EXPECT_TRUE(is_control_key(key)) << key;
    for (const char* key : {"all", "alice", "realms", "", "http"}) EXPECT_FALSE(is_control_key(key)) << key;
    EXPECT_FALSE(is_control_key(nullptr));
}

TEST_F(Realms, MemoryShort) {
    write_file("mask.txt", "1.2.3.4");
    for (uint32_t n = 0;; ++n) {
        SCOPED_TRACE(n);
        ask("/listed/x");
        // Armed after ask, so the failure hits the check and not the building of the request, and
        // cleared before the assertions run.
        heap_fail_after(n);
        int result = realm_access_check_from(&request, passwords, "1.2.3.4", 0, nullptr, nullptr);
        heap_fail_clear();
        // Both conditions are needed: an admission with a null realm does not end the loop but
        // fails the expectation below.
        if (request.realm && result == REALM_ALLOWED) break;
        EXPECT_EQ(result, REALM_UNAUTHORIZED);  // a mask that could not be read admits nobody
        // Bounds the loop if the check never succeeds.
        ASSERT_LT(n, 20u);
    }
}

}  // namespace
