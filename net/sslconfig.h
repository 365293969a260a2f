/* net/sslconfig.h - the HTTPS service's settings and TLS contexts: reads the SSL
 * configuration file (a sectioned file for the configuration reader), checks the
 * certificate and key files, and builds one server context for the default
 * certificate plus one per host named for SNI, all limited to TLS 1.2 and 1.3 with
 * forward-secret ciphers. Session tickets are sealed with keys of our own that rotate;
 * they live in memory only and are never written anywhere. An ssl_service owns its
 * contexts (freed by ssl_service_free); connections hold their own references.
 * Internal to net/: the SSL agent (net/sslagent.cpp) is its only user. */
#pragma once
#include <openssl/ssl.h>

#include <cstdint>

// Every setting of the file, with its default.
struct ssl_settings {
    int32_t port = 443;               // [server] port: the HTTPS port before the port base is added
    char certificate[256] = "";       // [server] certificate: PEM chain, the server's own first
    char key[256] = "";               // [server] key: PEM private key, readable by its owner only
    char ciphers[512] = "";           // [server] ciphers: TLS 1.2 list ("" = the built-in list)
    char ciphersuites[256] = "";      // [server] ciphersuites: TLS 1.3 list ("" = the built-in list)
    int32_t handshake_timeout = 10;   // [server] handshake-timeout: seconds for a whole handshake
    int32_t handshake_limit = 256;    // [server] handshake-limit: connections in handshake at once
    int32_t read_timeout = 0;         // [server] read-timeout: seconds; 0 = server:timeout
    int32_t session_tickets = 1;      // [server] session-tickets: 1 resumes sessions by ticket
    int32_t ticket_rotation = 3600;   // [server] ticket-key-rotation: seconds a ticket key seals
    char client_certificates[16] = "0";  // [server] client-certificates: 0, optional or required
    char client_ca[256] = "";         // [server] client-ca: PEM file of the client CAs
};

// One host with a certificate of its own, chosen by the name the client sends (SNI).
struct ssl_host {
    char name[128];    // lower case
    SSL_CTX* context;  // owned reference
};

constexpr int SSL_HOSTS_MAX = 64;

// What the agent serves with: the settings and the contexts made from them.
struct ssl_service {
    ssl_settings settings;
    SSL_CTX* context = nullptr;  // the default certificate; owned reference
    ssl_host hosts[SSL_HOSTS_MAX];
    int host_count = 0;
};

// Reads the file into `settings`; false (with `error` filled) when it cannot be found.
bool ssl_settings_read(const char* file_name, ssl_settings* settings, char* error, std::size_t error_size);

// Builds the contexts for `service->settings` and the host sections of `file_name`.
// False with `error` naming the file and the reason (unreadable certificate or key, a key
// readable by others, a key that does not match its certificate); nothing is kept then.
bool ssl_service_build(const char* file_name, ssl_service* service, char* error, std::size_t error_size);

// Releases the service's contexts (connections keep theirs until they end).
void ssl_service_free(ssl_service* service);

// The context for a client's SNI name on the service in use (the default when none matches).
// Set by the agent; read by the context's server-name callback.
extern ssl_service* ssl_current_service;

// The client certificate's subject for ssl_user: its common name (else the whole subject
// in one line) when the client sent a certificate that verified; "" otherwise. At most
// size-1 characters.
void ssl_client_subject(SSL* tls, char* out, std::size_t size);

// Forgets the ticket keys (every ticket issued so far stops resuming).
void ssl_ticket_keys_clear();
