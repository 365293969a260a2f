/* request/publish.h - PUT, DELETE, MOVE and COPY of files in one directory, and the
 * kilobytes-transferred statistic. A new or replaced file is written whole to a
 * temporary file beside it and renamed over the old one, so that a failed update
 * leaves the old file as it was. Owns the statistic; the request keeps its fields. */
#pragma once
#include <cstdint>

#include "request/request.h"

// The kilobytes-transferred statistic: whole kilobytes and the bytes below the next one.
struct transfer_statistic {
    uint32_t kilobytes;
    int32_t remainder;  // 0 to 1023
};
extern transfer_statistic transferred;

// Adds n bytes (n <= 0 adds nothing): the remainder plus n, its whole kilobytes to
// `kilobytes`, the rest kept as the new remainder.
void count_transferred(int32_t n);

// Carries out the request's method on the file `file_name` or on the destination named by
// the Content-Location, Destination or New-URI field (made absolute against `url`; it must
// name a file in the same directory). Sets `status`: 0 (200), 1 (201) for a new file by PUT,
// 4 (204) for a PUT without body, else 9 (400), 12 (403), 13 (404), 14 (412) or 17 (501).
// -1 when `status` is an error (400 or above), else 0.
[[nodiscard]] int publish_request(http_request* request);
// The URL of another file the request writes, deletes or replaces (its Content-Location,
// Destination or New-URI field made absolute, naming a file beside `url`): a new string the
// caller frees, or null when the request changes only its own URL (or names a destination
// publish_request refuses anyway). That URL may lie in an area of its own.
[[nodiscard]] char* publish_destination_url(const http_request* request);
