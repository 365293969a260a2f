/* request/publish.h - PUT, DELETE, MOVE and COPY. This build changes no files:
 * every update request is refused with 403. Owns nothing. */
#pragma once

#include "request/request.h"

// -1 when `status` ends as an error (400 or above), else 0.
[[nodiscard]] int publish_request(http_request* request);
