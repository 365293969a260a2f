/* request/static.h - what a static file response needs beyond the file: its MIME
 * type, the default page of a directory URL, and the conditional-request check
 * (If-Modified-Since, answered with 304). Types and default page names are
 * configuration values (section mime, server:defaultN), owned by the tables. */
#pragma once

#include "request/request.h"

// The MIME type for `extension` (with or without its leading "."; null for none): mime:<ext>
// lower-cased, or mime:default when that is empty. Never null; owned by the configuration.
const char* mime_type(const http_request* request, const char* extension);
// For a directory `file_name`: tries server:default1.. (up to 31, stopping at the first empty
// one) through find_alternative; on success rewrites `url` (and `extension`), sets
// `default_page` and returns 1; else `default_page` := 0 and 0. `url` is left as it was when
// memory is short.
[[nodiscard]] int find_default_page(http_request* request);
// For a GET with If-Modified-Since not older than the file: `send_body` := 0, `status` := 8
// (304). Skipped when `default_page` is set and server:cache-defaults is "0".
void check_if_modified(http_request* request);
