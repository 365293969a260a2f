/* request/realms.h - the two access checks of every request: the client's address
 * against the virtual host's mask, and the protected areas (realms) of the
 * password table with their Basic credentials, address masks, update permission
 * and the superuser. Passwords may be stored plain or as crypt(3) hashes; every
 * comparison of secrets takes the same time whatever the bytes. The password table
 * is borrowed; load_webmask returns a new string the caller frees. */
#pragma once
#include <cstdint>

#include "request/request.h"
#include "util/symbols.h"

// Outcomes of realm_access_check.
constexpr int REALM_UNAUTHORIZED = 0;  // reply 401 with `realm`
constexpr int REALM_ALLOWED = 1;

// True when the client's address (the peer of `socket`) matches `webmask` ("local" means the
// connection's own local address). A mask of "*" matches without asking the socket.
[[nodiscard]] bool client_address_check(const http_request* request, uint32_t socket);
// The same check with the client's dotted address already known; `socket` is asked for the
// local address only when the mask is "local".
[[nodiscard]] bool client_address_matches(const char* mask, const char* client, uint32_t socket);

// The realm check for `url`. `ssl_user` is the client certificate user name from the secure
// socket agent, or null. Decides afresh on every call: frees and sets `realm` (null when the
// URL is not protected) and sets *update_allowed (0 unless the area has http-update "1");
// update_allowed may be null. The peer address is asked for only for a protected URL.
[[nodiscard]] int realm_access_check(http_request* request, const symbol_table* passwords, uint32_t socket,
                                     const char* ssl_user, uint16_t* update_allowed);
// The same with the client's dotted address given (`socket` serves a "local" mask only).
[[nodiscard]] int realm_access_check_from(http_request* request, const symbol_table* passwords,
                                          const char* client, uint32_t socket, const char* ssl_user,
                                          uint16_t* update_allowed);
// 1 when `url` (a modifiable copy, at least 2 bytes of room) lies in a protected area: the copy
// is lower-cased and turned into the section name. 0 when not protected, or when the request's
// password is the superuser password (security:superuser).
[[nodiscard]] int find_realm(const http_request* request, const symbol_table* passwords, char* url);
// True when both are present, the stored value is neither "-" nor "*SSL", the given one is not
// "*SSL", and they match: a stored value beginning with "$1$", "$5$", "$6$", "$2a$", "$2b$",
// "$2y$" or "$y$" is a crypt(3) hash checked with crypt; any other is compared byte for byte.
[[nodiscard]] bool password_matches(const char* stored, const char* given);
// A new string holding the mask list for `setting`: "@name" reads the file (at most 65 535
// bytes; a missing file traces "Webmask file %s not found" and gives "*"); "local" with a
// socket (not 0) becomes the connection's local dotted address; anything else is copied.
// Null when memory is short.
[[nodiscard]] char* load_webmask(const char* setting, uint32_t socket);
// True for realm, webmask, http-update, http-put and http-delete (never user names).
[[nodiscard]] bool is_control_key(const char* name);
// Test hook: the crypt computations made so far (checks answered from the verdict cache
// cost none). An unknown user of an area with hashes costs one, as a known user does.
[[nodiscard]] uint32_t realm_hash_computations();
