/* request/listing.h - generated directory listings: the HTML page of a directory
 * without default page, written to a temporary file ("tmp" and the socket number,
 * ".htm", in server:temp-dir) that the request then serves as an ordinary file.
 * The request owns the page file (`temp_file`): request_reset deletes it. */
#pragma once
#include <cstdio>

#include "request/request.h"

// Where the "Powered by" line of a listing links to (with server:advertize "1").
inline constexpr const char* LISTING_HOME_PAGE = "http://www.orvane.example/";

// Writes the listing of the directory `file_name` (sorted by server:dirsort, directories
// first, hidden names left out) and makes the request name it: `file_name` the page file,
// `extension` ".htm", `temp_file` 1, `url` "/tmpNNNNN.htm" for the access log. 1 when the
// page was written; 0 when the directory cannot be read, memory is short or the page file
// cannot be created or written (the request is left as it was).
[[nodiscard]] int list_directory(http_request* request);

// Writes text for an HTML page: & < > " ' as entities, everything else as it is.
void write_html_text(std::FILE* out, const char* text);
// Writes a URL path for a link: letters, digits and -_.~/!$()*,;=@ as they are, every other
// byte as %XX, so that the link names exactly the file and cannot leave its attribute.
void write_url_path(std::FILE* out, const char* text);
