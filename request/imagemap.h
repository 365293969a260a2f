/* request/imagemap.h - server-side image maps. This build resolves no regions:
 * every map request ends with 404. Owns nothing. */
#pragma once

#include "request/request.h"

// 1 and `status` 6 (302) with `url` the absolute target; or 0 and `status` 13 (404).
[[nodiscard]] int image_map(http_request* request);
