// The HTTPS service's settings file and its TLS contexts.
#include "net/sslconfig.h"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "kernel/kernel.h"
#include "util/config.h"
#include "util/strings.h"

// Turns a settings file into OpenSSL server contexts, one for the service and one more for each
// named host, and answers the handshake callbacks those contexts make. ssl_service_build reads the
// settings, makes every context in a fresh service and replaces the caller's service only when all
// of them succeeded. During a handshake the callbacks look up the host list and the ticket key
// lifetime through ssl_current_service, so it must point at a built service before either takes
// effect. The ticket keys live outside the service, so rebuilding it leaves tickets already handed
// out usable.
ssl_service* ssl_current_service = nullptr;

namespace {

// Forward secrecy only: ephemeral elliptic-curve key exchange with AEAD ciphers.
constexpr const char* DEFAULT_CIPHERS =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";
constexpr const char* DEFAULT_CIPHERSUITES = "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";
constexpr const char* DEFAULT_GROUPS = "X25519:P-256:P-384";
constexpr unsigned char SESSION_CONTEXT[] = "orvane";

// --- Session ticket keys ----------------------------------------------------------------
// Tickets are sealed with the current key; the previous one still opens them (and asks for
// a fresh ticket), so a rotation never ends a session at once.
struct ticket_key {
    // Travels in the clear at the front of a ticket and tells the callback which key sealed it; it
    // is random, not secret.
    unsigned char name[16];
    unsigned char cipher[32];
    unsigned char mac[32];
    int32_t made;  // kernel_now() when made; 0 = no key
};
// A slot whose made is 0 is never used to seal or open a ticket.
ticket_key ticket_keys[2];  // [0] current, [1] previous

// Sets made only after all three parts are filled, so a key that failed halfway still counts as no
// key.
bool ticket_key_make(ticket_key* key) {
    if (RAND_bytes(key->name, sizeof key->name) != 1 || RAND_bytes(key->cipher, sizeof key->cipher) != 1 ||
        RAND_bytes(key->mac, sizeof key->mac) != 1)
        return false;
    key->made = kernel_now();
    return true;
}

// Runs at each ticket callback instead of on a timer, so keys change only when a ticket is sealed
// or opened. With a lifetime of 3600, a key made at 1000 stays at 4599 and is replaced at 4600. A
// ticket sealed with it still opens from slot 1 until the next rotation, at 8200 or later.
void ticket_keys_rotate() {
    int32_t lifetime = ssl_current_service ? ssl_current_service->settings.ticket_rotation : 3600;
    if (lifetime <= 0) lifetime = 3600;
    int32_t now = kernel_now();
    if (ticket_keys[0].made != 0 && now - ticket_keys[0].made < lifetime) return;
    ticket_key fresh{};
    // If no random bytes can be had, the old keys stay in use; when there was none yet, slot 0
    // stays empty and sealing fails.
    if (!ticket_key_make(&fresh)) return;
    OPENSSL_cleanse(&ticket_keys[1], sizeof ticket_keys[1]);
    ticket_keys[1] = ticket_keys[0];
    ticket_keys[0] = fresh;
    OPENSSL_cleanse(&fresh, sizeof fresh);
}

// OpenSSL calls this both to seal a new ticket (encrypt is 1) and to open one a client sent
// (encrypt is 0). The result tells it what to do: negative aborts with an error, 0 means the
// ticket can't be used, 1 is success, and 2 is success with a replacement ticket.
int ticket_key_callback(SSL*, unsigned char* name, unsigned char* iv, EVP_CIPHER_CTX* cipher, EVP_MAC_CTX* mac,
                        int encrypt) {
    ticket_keys_rotate();
    const ticket_key* key = nullptr;
    int found = 1;  // encrypting: 1 = done
    if (encrypt) {
        // The rotation above has already run, so this is the newest key. Its name and the new IV
        // are written to OpenSSL's buffers, which put them in the ticket for the later lookup.
        key = &ticket_keys[0];
        if (key->made == 0 || RAND_bytes(iv, 16) != 1) return -1;
        std::memcpy(name, key->name, sizeof key->name);
    } else {
        for (int i = 0; i < 2 && !key; ++i)
            if (ticket_keys[i].made != 0 && std::memcmp(name, ticket_keys[i].name, sizeof ticket_keys[i].name) == 0) {
                key = &ticket_keys[i];
                // 2: the session resumes and gets a fresh ticket, so that a client never
                // has to use one ticket twice (and a ticket of the previous key moves on).
                found = 2;
            }
        if (!key) return 0;  // unknown key: a full handshake
    }
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_octet_string(OSSL_MAC_PARAM_KEY, const_cast<unsigned char*>(key->mac), sizeof key->mac),
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>("SHA256"), 0),
        OSSL_PARAM_construct_end(),
    };
    if (EVP_MAC_CTX_set_params(mac, params) != 1) return -1;
    // Both directions share key and cipher; when opening, iv is the one read from the ticket.
    int ok = encrypt ? EVP_EncryptInit_ex(cipher, EVP_aes_256_cbc(), nullptr, key->cipher, iv)
                     : EVP_DecryptInit_ex(cipher, EVP_aes_256_cbc(), nullptr, key->cipher, iv);
    return ok == 1 ? found : -1;
}

// --- Server names ------------------------------------------------------------------------
int server_name_callback(SSL* tls, int*, void*) {
    const ssl_service* service = ssl_current_service;
    const char* name = SSL_get_servername(tls, TLSEXT_NAMETYPE_host_name);
    // Without a name, or with one that matches no host, the handshake goes on with the service's
    // default certificate.
    if (!service || !name) return SSL_TLSEXT_ERR_OK;
    for (int i = 0; i < service->host_count; ++i) {
        if (string_compare_nocase(name, service->hosts[i].name) == 0) {
            // The connection takes its own reference to the host's context, so the service may be
            // freed while the connection lives.
            if (!SSL_set_SSL_CTX(tls, service->hosts[i].context)) return SSL_TLSEXT_ERR_ALERT_FATAL;
            // The host's context brings its certificate; the verify mode stays as set at the start.
            return SSL_TLSEXT_ERR_OK;
        }
    }
    return SSL_TLSEXT_ERR_OK;
}

// --- Reading -----------------------------------------------------------------------------
void copy_text(char* out, std::size_t size, const char* text) { std::snprintf(out, size, "%s", text ? text : ""); }

// A missing or empty value gives the fallback, but text that is no number gives 0. Reading stops
// at the first character that is no digit, so "30s" gives 30.
int32_t number_or(const symbol_table* table, const char* section, const char* key, int32_t fallback) {
    const char* value = config_get(table, section, key, nullptr);
    return value && *value ? static_cast<int32_t>(std::atol(value)) : fallback;
}

// The OpenSSL reason of the last failure, for a report (never data, only the reason).
const char* last_reason() {
    // Shared by all calls: the text holds only until the next call, so callers format it into
    // their own buffer at once.
    static char text[160];
    unsigned long code = ERR_peek_last_error();
    if (code == 0) {
        copy_text(text, sizeof text, errno ? std::strerror(errno) : "unknown reason");
    } else {
        const char* reason = ERR_reason_error_string(code);
        copy_text(text, sizeof text, reason ? reason : "unknown reason");
    }
    // Empties the queue so that this failure can't be reported again as the reason for a later
    // one.
    ERR_clear_error();
    return text;
}

// Checks the key file before it is read: it must exist and be readable by its owner only.
bool key_file_acceptable(const char* key, char* error, std::size_t error_size) {
    struct stat st{};
    if (stat(key, &st) != 0) {
        std::snprintf(error, error_size, "cannot read key file %s: %s", key, std::strerror(errno));
        return false;
    }
    // Mode 0640 is refused for its group read bit, while 0600 and 0400 pass. stat follows symbolic
    // links, so the mode of the target counts.
    if (st.st_mode & (S_IRGRP | S_IROTH | S_IWGRP | S_IWOTH)) {
        std::snprintf(error, error_size,
                      "key file %s is readable by others than its owner (mode %03o): refused; "
                      "make it readable by its owner only (chmod 600)",
                      key, static_cast<unsigned>(st.st_mode & 0777));
        return false;
    }
    return true;
}

// A server context for one certificate chain and key; null with `error` filled.
SSL_CTX* context_new(const ssl_settings& s, const char* certificate, const char* key, char* error,
                     std::size_t error_size) {
    // Errors left by earlier OpenSSL calls would otherwise turn up as the reason for a failure
    // here.
    ERR_clear_error();
    if (!*certificate || !*key) {
        std::snprintf(error, error_size, "no certificate or key file named");
        return nullptr;
    }
    if (::access(certificate, R_OK) != 0) {
        std::snprintf(error, error_size, "cannot read certificate file %s: %s", certificate, std::strerror(errno));
        return nullptr;
    }
    if (!key_file_acceptable(key, error, error_size)) return nullptr;
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx) {
        std::snprintf(error, error_size, "cannot make a TLS context: %s", last_reason());
        return nullptr;
    }
    // Formats the message before freeing the context, then gives the null that context_new
    // returns, so each failing step is a single return.
    auto fail = [&](const char* what, const char* file) {
        std::snprintf(error, error_size, "%s %s: %s", what, file, last_reason());
        SSL_CTX_free(ctx);
        return nullptr;
    };
    (void)SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    (void)SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION);
    SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE |
                                 SSL_OP_SINGLE_ECDH_USE);
    // A write may finish with only part of the data sent, and a retry may pass the same bytes from
    // another address, as happens when an output buffer is moved.
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // Whole records (and what follows them) in one read from the socket.
    SSL_CTX_set_read_ahead(ctx, 1);
    // This list governs TLS 1.2 and the ciphersuites below govern TLS 1.3; an empty setting
    // selects the built-in list.
    if (SSL_CTX_set_cipher_list(ctx, *s.ciphers ? s.ciphers : DEFAULT_CIPHERS) != 1)
        return fail("bad cipher list in", "ciphers");
    if (SSL_CTX_set_ciphersuites(ctx, *s.ciphersuites ? s.ciphersuites : DEFAULT_CIPHERSUITES) != 1)
        return fail("bad cipher list in", "ciphersuites");
    (void)SSL_CTX_set1_groups_list(ctx, DEFAULT_GROUPS);
    if (SSL_CTX_use_certificate_chain_file(ctx, certificate) != 1)
        return fail("cannot read certificate file", certificate);
    // The certificate must be loaded first, because OpenSSL compares the key with it here. A
    // mismatch therefore already fails this call, and its reason code is singled out so that it
    // gets the clearer message below instead of "cannot read key file".
    bool key_read = SSL_CTX_use_PrivateKey_file(ctx, key, SSL_FILETYPE_PEM) == 1;
    if (!key_read && ERR_GET_REASON(ERR_peek_last_error()) != X509_R_KEY_VALUES_MISMATCH)
        return fail("cannot read key file", key);
    if (!key_read || SSL_CTX_check_private_key(ctx) != 1) {
        std::snprintf(error, error_size, "key file %s does not match certificate file %s", key, certificate);
        ERR_clear_error();
        SSL_CTX_free(ctx);
        return nullptr;
    }
    (void)SSL_CTX_set_session_id_context(ctx, SESSION_CONTEXT, sizeof SESSION_CONTEXT - 1);
    // Sessions resume by ticket only: nothing is stored on the server.
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_SERVER | SSL_SESS_CACHE_NO_INTERNAL);
    if (s.session_tickets) {
        (void)SSL_CTX_set_num_tickets(ctx, 1);
        (void)SSL_CTX_set_tlsext_ticket_key_evp_cb(ctx, ticket_key_callback);
    } else {
        // The option alone still lets TLS 1.3 send tickets that refer to stored sessions; a ticket
        // count of 0 stops those too.
        SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
        (void)SSL_CTX_set_num_tickets(ctx, 0);
    }
    // ssl_settings_read has put the text in lower case. With any value other than these two, no
    // client certificate is asked for.
    std::string_view mode = s.client_certificates;
    if (mode == "optional" || mode == "required") {
        if (!*s.client_ca) {
            std::snprintf(error, error_size, "client-certificates = %s needs client-ca", s.client_certificates);
            SSL_CTX_free(ctx);
            return nullptr;
        }
        if (SSL_CTX_load_verify_locations(ctx, s.client_ca, nullptr) != 1)
            return fail("cannot read client CA file", s.client_ca);
        // The locations loaded above are for checking certificates, while these names are sent to
        // clients to help them choose one. The context takes ownership of the list.
        STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(s.client_ca);
        if (names) SSL_CTX_set_client_CA_list(ctx, names);
        // With "optional" a client without a certificate is let through, but one that fails the
        // check still ends the handshake.
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | (mode == "required" ? SSL_VERIFY_FAIL_IF_NO_PEER_CERT : 0), nullptr);
    }
    SSL_CTX_set_tlsext_servername_callback(ctx, server_name_callback);
    return ctx;
}

}  // namespace

// Collects everything in a local copy, so on failure the caller's settings are untouched. Numbers
// not given in the file keep the values a new ssl_settings starts with.
bool ssl_settings_read(const char* file_name, ssl_settings* settings, char* error, std::size_t error_size) {
    symbol_table* table = config_load(nullptr, file_name);
    if (!table || !symtab_find(table, "server")) {
        std::snprintf(error, error_size, "no SSL configuration file %s (or no [server] section in it)", file_name);
        symtab_free(table);
        return false;
    }
    ssl_settings s{};
    s.port = number_or(table, "server", "port", s.port);
    copy_text(s.certificate, sizeof s.certificate, config_get(table, "server", "certificate", ""));
    copy_text(s.key, sizeof s.key, config_get(table, "server", "key", ""));
    copy_text(s.ciphers, sizeof s.ciphers, config_get(table, "server", "ciphers", ""));
    copy_text(s.ciphersuites, sizeof s.ciphersuites, config_get(table, "server", "ciphersuites", ""));
    s.handshake_timeout = number_or(table, "server", "handshake-timeout", s.handshake_timeout);
    s.handshake_limit = number_or(table, "server", "handshake-limit", s.handshake_limit);
    s.read_timeout = number_or(table, "server", "read-timeout", s.read_timeout);
    s.session_tickets = number_or(table, "server", "session-tickets", s.session_tickets);
    s.ticket_rotation = number_or(table, "server", "ticket-key-rotation", s.ticket_rotation);
    copy_text(s.client_certificates, sizeof s.client_certificates,
              config_get(table, "server", "client-certificates", "0"));
    string_lower(s.client_certificates);
    copy_text(s.client_ca, sizeof s.client_ca, config_get(table, "server", "client-ca", ""));
    if (s.handshake_timeout <= 0) s.handshake_timeout = 10;
    if (s.handshake_limit <= 0) s.handshake_limit = 256;
    symtab_free(table);
    *settings = s;
    return true;
}

// On failure the caller's service stays as it was and error says why. The service passed in must
// be zeroed or built earlier, since its old contexts are freed on success.
bool ssl_service_build(const char* file_name, ssl_service* service, char* error, std::size_t error_size) {
    ssl_service fresh{};
    if (!ssl_settings_read(file_name, &fresh.settings, error, error_size)) return false;
    const ssl_settings& s = fresh.settings;
    fresh.context = context_new(s, s.certificate, s.key, error, error_size);
    if (!fresh.context) return false;
    // Every section [host:NAME] gives NAME a certificate and key of its own.
    symbol_table* table = config_load(nullptr, file_name);
    bool ok = table != nullptr;
    for (const symbol* sym = table ? table->symbols : nullptr; ok && sym; sym = sym->next) {
        if (std::strncmp(sym->name, "host:", 5) != 0 || std::strchr(sym->name + 5, ':')) continue;
        // Tested before the slot is touched, so exactly SSL_HOSTS_MAX hosts fit.
        if (fresh.host_count == SSL_HOSTS_MAX) {
            std::snprintf(error, error_size, "more than %d host sections in %s", SSL_HOSTS_MAX, file_name);
            ok = false;
            break;
        }
        ssl_host& host = fresh.hosts[fresh.host_count];
        copy_text(host.name, sizeof host.name, sym->name + 5);
        host.context = context_new(s, config_get(table, sym->name, "certificate", ""),
                                   config_get(table, sym->name, "key", ""), error, error_size);
        if (!host.context) {
            // The reason is copied out first because snprintf must not read from the buffer it
            // writes to.
            char reason[384];
            copy_text(reason, sizeof reason, error);
            std::snprintf(error, error_size, "host %s: %s", host.name, reason);
            ok = false;
            break;
        }
        // Counted only once its context exists, so the cleanup below frees finished hosts only.
        ++fresh.host_count;
    }
    symtab_free(table);
    if (!ok) {
        // Only a failed second load arrives without a message, so error must be an empty string on
        // entry for this text to be used.
        if (!*error) std::snprintf(error, error_size, "out of memory reading %s", file_name);
        ssl_service_free(&fresh);
        return false;
    }
    // Connections hold references to their contexts, so those still open keep working after this.
    // The copy that follows hands the new contexts over to the caller's service.
    ssl_service_free(service);
    *service = fresh;
    return true;
}

// Can be called again on the same service: the context is null and the count 0 afterwards, and
// SSL_CTX_free ignores null. The settings are kept.
void ssl_service_free(ssl_service* service) {
    SSL_CTX_free(service->context);
    service->context = nullptr;
    for (int i = 0; i < service->host_count; ++i) SSL_CTX_free(service->hosts[i].context);
    service->host_count = 0;
}

// Writes the common name of the client's verified certificate, or the whole subject on one line if
// it has none. The result is empty when there is no such certificate.
void ssl_client_subject(SSL* tls, char* out, std::size_t size) {
    if (size == 0) return;
    out[0] = '\0';
    X509* peer = SSL_get0_peer_certificate(tls);
    // Both tests are needed, since the verify result is also X509_V_OK when the client sent no
    // certificate. The peer pointer is borrowed and must not be freed.
    if (!peer || SSL_get_verify_result(tls) != X509_V_OK) return;
    X509_NAME* subject = X509_get_subject_name(peer);
    if (!subject) return;
    int length = X509_NAME_get_text_by_NID(subject, NID_commonName, out, static_cast<int>(size));
    if (length > 0) return;
    out[0] = '\0';
    char* line = X509_NAME_oneline(subject, nullptr, 0);
    if (line) {
        copy_text(out, size, line);
        OPENSSL_free(line);
    }
}

// Zeroing also sets made to 0, so the next ticket callback makes a new key. Tickets handed out
// before no longer open, and their clients go through a full handshake.
void ssl_ticket_keys_clear() { OPENSSL_cleanse(ticket_keys, sizeof ticket_keys); }
