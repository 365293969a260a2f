// Address masks, protected areas and password checks.
#include "request/realms.h"

#include <crypt.h>
#include <sys/random.h>

#include <cstdio>
#include <cstring>
#include <ctime>

#include "net/socklayer.h"
#include "request/defaults.h"
#include "util/files.h"
#include "util/memory.h"
#include "util/strings.h"
#include "util/trace.h"
#include "util/url.h"

namespace {

constexpr std::size_t KEY_SIZE = 1280;  // "section:user" keys (section <= 255, user <= 750)
constexpr std::size_t URL_COPY_SIZE = 2048;

// The value of section:key in the password table, or `fallback` when absent (or unreadable).
const char* section_value(const symbol_table* table, const char* section, const char* key, const char* fallback) {
    char full[KEY_SIZE];
    int n = std::snprintf(full, sizeof full, "%s:%s", section, key);
    if (n < 0 || static_cast<std::size_t>(n) >= sizeof full) return fallback;
    string_lower(full);
    const symbol* sym = symtab_find(table, full);
    return sym && sym->value ? sym->value : fallback;
}

// Equal texts, compared in a time that depends only on their lengths.
bool equal_secret(const char* a, const char* b) {
    std::size_t la = std::strlen(a);
    std::size_t lb = std::strlen(b);
    std::size_t n = la > lb ? la : lb;
    volatile unsigned char diff = static_cast<unsigned char>(la != lb);
    for (std::size_t i = 0; i < n; ++i) {
        unsigned char ca = i < la ? static_cast<unsigned char>(a[i]) : 0;
        unsigned char cb = i < lb ? static_cast<unsigned char>(b[i]) : 0;
        diff = static_cast<unsigned char>(diff | (ca ^ cb));
    }
    return diff == 0;
}

bool is_crypt_hash(const char* stored) {
    static const char* const prefixes[] = {"$1$", "$5$", "$6$", "$2a$", "$2b$", "$2y$", "$y$"};
    for (const char* prefix : prefixes)
        if (std::strncmp(stored, prefix, std::strlen(prefix)) == 0) return true;
    return false;
}

// SipHash-2-4: a keyed 64-bit digest, so that the verdict cache below keeps no passwords.
uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct siphash {
    uint64_t v0, v1, v2, v3;
    uint64_t pending = 0;
    int pending_bytes = 0;
    uint64_t total = 0;

    siphash(uint64_t k0, uint64_t k1)
        : v0(k0 ^ 0x736f6d6570736575ULL), v1(k1 ^ 0x646f72616e646f6dULL), v2(k0 ^ 0x6c7967656e657261ULL),
          v3(k1 ^ 0x7465646279746573ULL) {}
    void round() {
        v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
        v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
        v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
        v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
    }
    void word(uint64_t m) {
        v3 ^= m;
        round();
        round();
        v0 ^= m;
    }
    void add(const void* data, std::size_t length) {
        const auto* p = static_cast<const unsigned char*>(data);
        for (std::size_t i = 0; i < length; ++i) {
            pending |= static_cast<uint64_t>(p[i]) << (8 * pending_bytes);
            if (++pending_bytes == 8) {
                word(pending);
                pending = 0;
                pending_bytes = 0;
            }
        }
        total += length;
    }
    uint64_t finish() {
        word(pending | (total << 56));
        v2 ^= 0xff;
        round(); round(); round(); round();
        return v0 ^ v1 ^ v2 ^ v3;
    }
};

// Verdicts of recent hash checks, so that a browser that sends its credentials with every
// request does not pay for a slow hash each time. Keyed by a digest of hash and password under
// a key drawn at start; crypt gives the same verdict for the same pair, so a cached one is exact.
struct verdict {
    uint64_t digest;
    bool used;
    bool matches;
};
constexpr std::size_t VERDICTS = 64;
verdict verdicts[VERDICTS];
uint64_t digest_key[2];
bool digest_key_set = false;

uint64_t pair_digest(const char* stored, const char* given) {
    if (!digest_key_set) {
        if (getrandom(digest_key, sizeof digest_key, 0) != static_cast<ssize_t>(sizeof digest_key)) {
            // No random source: fall back to the address of the table and the clock (still unique
            // per run; the digest only has to avoid collisions, not to be unguessable).
            digest_key[0] = reinterpret_cast<uintptr_t>(&verdicts) ^ static_cast<uint64_t>(std::time(nullptr));
            digest_key[1] = ~digest_key[0] * 0x9E3779B97F4A7C15ULL;
        }
        digest_key_set = true;
    }
    siphash h(digest_key[0], digest_key[1]);
    h.add(stored, std::strlen(stored) + 1);
    h.add(given, std::strlen(given));
    return h.finish();
}

crypt_data crypt_work;  // large (tens of KiB): kept out of the stack and the allocator;
                        // zero-initialised as crypt_rn wants it before its first use

uint32_t hash_computations = 0;

bool hash_matches(const char* stored, const char* given) {
    uint64_t digest = pair_digest(stored, given);
    verdict& slot = verdicts[digest % VERDICTS];
    if (slot.used && slot.digest == digest) return slot.matches;
    ++hash_computations;
    const char* result = crypt_rn(given, stored, &crypt_work, sizeof crypt_work);
    bool matches = result && result[0] != '*' && equal_secret(result, stored);
    std::memset(crypt_work.input, 0, sizeof crypt_work.input);
    slot.digest = digest;
    slot.used = true;
    slot.matches = matches;
    return matches;
}

// The first crypt hash among the users of the section, or null when it has none.
const char* hash_of_section(const symbol_table* passwords, const char* section) {
    char prefix[KEY_SIZE];
    int n = std::snprintf(prefix, sizeof prefix, "%s:", section);
    if (n < 0 || static_cast<std::size_t>(n) >= sizeof prefix) return nullptr;
    string_lower(prefix);
    for (const symbol* sym = passwords->symbols; sym; sym = sym->next) {
        if (std::strncmp(sym->name, prefix, static_cast<std::size_t>(n)) != 0 || !sym->value) continue;
        if (is_crypt_hash(sym->value) && !is_control_key(sym->name + n)) return sym->value;
    }
    return nullptr;
}

// The mask list for a setting without copying it when it can be used as it stands; `owned`
// receives a new string when one had to be made (read from a file).
const char* mask_for(const char* setting, uint32_t socket, char** owned) {
    *owned = nullptr;
    if (setting[0] == '@') {
        block_descriptor* block = file_load_block(setting + 1);
        if (!block) {
            // A file that is there but could not be loaded (memory is short) admits nobody.
            if (file_present(setting + 1)) return "";
            trace("Webmask file %s not found", setting + 1);
            return "*";
        }
        *owned = heap_strdup(nullptr, reinterpret_cast<const char*>(block->data));
        heap_free(block);
        return *owned ? *owned : "";
    }
    if (socket && std::strcmp(setting, "local") == 0) return local_address(static_cast<sock_t>(socket));
    return setting;
}

}  // namespace

bool is_control_key(const char* name) {
    static const char* const keys[] = {"realm", "webmask", "http-update", "http-put", "http-delete"};
    if (!name) return false;
    for (const char* key : keys)
        if (string_compare_nocase(name, key) == 0) return true;
    return false;
}

uint32_t realm_hash_computations() { return hash_computations; }

bool password_matches(const char* stored, const char* given) {
    if (!stored || !given) return false;
    if (std::strcmp(stored, "-") == 0 || std::strcmp(stored, "*SSL") == 0 || std::strcmp(given, "*SSL") == 0)
        return false;
    if (is_crypt_hash(stored)) return hash_matches(stored, given);
    return equal_secret(stored, given);
}

char* load_webmask(const char* setting, uint32_t socket) {
    if (!setting) setting = "*";
    char* owned = nullptr;
    const char* mask = mask_for(setting, socket, &owned);
    if (owned) return owned;
    return heap_strdup(nullptr, mask);
}

bool client_address_matches(const char* mask, const char* client, uint32_t socket) {
    if (!mask) mask = "*";
    if (std::strcmp(mask, "local") == 0) mask = local_address(static_cast<sock_t>(socket));
    return mask_list_match(client, mask);
}

bool client_address_check(const http_request* request, uint32_t socket) {
    const char* mask = request->webmask ? request->webmask : "*";
    if (std::strcmp(mask, "*") == 0) return true;  // every address; the peer is not asked
    char client[16];
    std::snprintf(client, sizeof client, "%s", peer_address(static_cast<sock_t>(socket)));
    return client_address_matches(mask, client, socket);
}

int find_realm(const http_request* request, const symbol_table* passwords, char* url) {
    if (!passwords || !url) return 0;
    string_lower(url);
    // Collapse runs of slashes: "//private" names the same files as "/private".
    char* out = url;
    for (const char* p = url; *p; ++p)
        if (*p != '/' || out == url || out[-1] != '/') *out++ = *p;
    *out = '\0';

    int found = 0;
    for (;;) {
        if (symtab_find(passwords, url)) {
            found = 1;
            break;
        }
        if (url[0] == '/' && symtab_find(passwords, url + 1)) {
            std::memmove(url, url + 1, std::strlen(url));
            found = 1;
            break;
        }
        char* slash = std::strrchr(url, '/');
        if (!slash) break;
        *slash = '\0';
    }
    if (!found) {
        std::strcpy(url, "/");
        found = symtab_find(passwords, "/") ? 1 : 0;
    }
    if (!found) return 0;
    // The superuser password opens every area; only asked for when the URL is protected.
    const char* superuser = config_value(request->config, "security:superuser");
    if (*superuser && password_matches(superuser, request->password)) return 0;
    return 1;
}

namespace {

// The realm check; a null `client` is asked of the socket once the URL proves protected.
int decide(http_request* request, const symbol_table* passwords, const char* client, uint32_t socket,
           const char* ssl_user, uint16_t* update_allowed) {
    heap_free_ptr(&request->realm);
    request->authenticated = 0;
    if (update_allowed) *update_allowed = 0;
    if (!passwords || !request->url) return REALM_ALLOWED;
    char section[URL_COPY_SIZE];
    std::size_t length = std::strlen(request->url);
    if (length >= sizeof section) return REALM_UNAUTHORIZED;
    if (passwords->count == 0) return REALM_ALLOWED;  // no area at all: nothing is protected
    std::memcpy(section, request->url, length + 1);
    if (!find_realm(request, passwords, section)) return REALM_ALLOWED;

    request->realm = request_own(request, heap_strdup(nullptr, section_value(passwords, section, "realm", section)));
    if (update_allowed) *update_allowed = section_value(passwords, section, "http-update", "0")[0] == '1';

    char peer[16];
    if (!client) {
        std::snprintf(peer, sizeof peer, "%s", peer_address(static_cast<sock_t>(socket)));
        client = peer;
    }
    char* owned_mask = nullptr;
    const char* mask = mask_for(section_value(passwords, section, "webmask", "*"), socket, &owned_mask);
    bool address_ok = mask_list_match(client, mask);
    heap_free(owned_mask);
    if (!address_ok) return REALM_UNAUTHORIZED;

    if (ssl_user && *ssl_user && !is_control_key(ssl_user)) {
        if (std::strcmp(section_value(passwords, section, ssl_user, "-"), "*SSL") != 0) return REALM_UNAUTHORIZED;
        request->authenticated = 1;
        return REALM_ALLOWED;
    }
    if (request->user && request->user[0] && request->password && !is_control_key(request->user)) {
        const char* stored = section_value(passwords, section, request->user, nullptr);
        if (!stored) {
            // An unknown user costs what a known one does: the password is checked against a
            // hash of the area's own kind, and refused whatever that check says.
            if (const char* same_kind = hash_of_section(passwords, section)) (void)hash_matches(same_kind, request->password);
            return REALM_UNAUTHORIZED;
        }
        if (!password_matches(stored, request->password))
            return REALM_UNAUTHORIZED;
        request->authenticated = 1;
        return REALM_ALLOWED;
    }
    return std::strcmp(section_value(passwords, section, "all", "-"), "*") == 0 ? REALM_ALLOWED
                                                                                : REALM_UNAUTHORIZED;
}

}  // namespace

int realm_access_check_from(http_request* request, const symbol_table* passwords, const char* client,
                            uint32_t socket, const char* ssl_user, uint16_t* update_allowed) {
    return decide(request, passwords, client ? client : "", socket, ssl_user, update_allowed);
}

int realm_access_check(http_request* request, const symbol_table* passwords, uint32_t socket, const char* ssl_user,
                       uint16_t* update_allowed) {
    return decide(request, passwords, nullptr, socket, ssl_user, update_allowed);
}
