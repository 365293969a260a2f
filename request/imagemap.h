/* request/imagemap.h - server-side image maps: the map file (one region a line:
 * shape, target URL, points "x,y"), the hit tests for rect, circle, poly, point and
 * default, and the 302 redirect to the region clicked. The target strings returned
 * are new (heap_free); the request owns what it is given. */
#pragma once
#include <cstdint>

#include "request/request.h"

// Most points read from one line of a map file.
constexpr int MAP_POINTS_MAX = 100;
// Longest line of a map file.
constexpr uint16_t MAP_LINE_MAX = 4096;

// Maps the URL to its file and looks the click (the query "x,y") up in it: 1 with `status`
// 6 (302) and `url` the absolute target URL; or 0 with `status` 13 (404) when no region
// matches or the file cannot be read, 18 (502) when memory is short.
[[nodiscard]] int image_map(http_request* request);
// A new string: the target of the first region of the map file `map_file` that the click
// (`click`, "x,y" read as two integers, missing numbers 0; null for none) hits, else the
// last "default" target; made absolute against `map_url`. Null when nothing matches, the
// file cannot be opened or memory is short.
[[nodiscard]] char* find_map_target(const char* map_file, const char* click, const char* map_url);
