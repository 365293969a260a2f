/* request/listing.h - generated directory listings. This build writes none:
 * list_directory always reports that no page was made, so the connection thread
 * answers a directory without default page with 403. Owns nothing. */
#pragma once

#include "request/request.h"

// 1 when the page was written (the request now names it), 0 when none was made.
[[nodiscard]] int list_directory(http_request* request);
