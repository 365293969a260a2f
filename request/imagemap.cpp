// Image maps: reading the map file, the hit tests and the redirect to the region clicked.
#include "request/imagemap.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "request/resolve.h"
#include "util/files.h"
#include "util/memory.h"
#include "util/strings.h"
#include "util/url.h"

namespace {

struct point {
    double x;
    double y;
};

enum class shape { none, rect, circle, poly, point, fallback };

// The buffer holds the longest keyword, "default", with its terminator exactly. Copying stops
// after 7 characters, and a character left over means a longer word: "defaults" still has its "s"
// and is no shape.
shape shape_of(const char* keyword) {
    char lower[8];
    std::size_t n = 0;
    for (; keyword[n] && n + 1 < sizeof lower; ++n) lower[n] = char_lower(keyword[n]);
    if (keyword[n]) return shape::none;
    lower[n] = '\0';
    if (std::strcmp(lower, "rect") == 0) return shape::rect;
    if (std::strcmp(lower, "circle") == 0) return shape::circle;
    if (std::strcmp(lower, "poly") == 0) return shape::poly;
    if (std::strcmp(lower, "point") == 0) return shape::point;
    if (std::strcmp(lower, "default") == 0) return shape::fallback;
    return shape::none;
}

// Even-odd rule with a ray from the click towards increasing x; edges from the last corner
// to the first, then in order.
bool inside_polygon(const point* p, int n, point click) {
    // Without points, p[n - 1] below would read before the array.
    if (n == 0) return false;
    int crossings = 0;
    for (int i = 0; i < n; ++i) {
        const point& a = i == 0 ? p[n - 1] : p[i - 1];
        const point& b = i == 0 ? p[0] : p[i];
        // A corner level with the click counts as on the side of larger y, so a ray through a
        // corner shared by two edges is not counted wrongly. Level edges are skipped here too,
        // which keeps b.y - a.y below from being zero.
        if ((a.y >= click.y) == (b.y >= click.y)) continue;  // both ends on one side
        if (a.x >= click.x && b.x >= click.x) {
            ++crossings;
        } else if (a.x >= click.x || b.x >= click.x) {
            // Works out the x at which the edge meets the click's height. For an edge from 0,0 to
            // 10,10 and a click at 4,5 it is 0 - 10 * (0 - 5) / 10 = 5, which is right of 4 and
            // counts.
            if (a.x - (b.x - a.x) * (a.y - click.y) / (b.y - a.y) >= click.x) ++crossings;
        }
    }
    return crossings % 2 == 1;
}

bool hit(shape s, const point* p, int n, point click) {
    switch (s) {
    case shape::rect:
        // The first point must hold the smaller x and y, and the borders belong to the region.
        // Corners given the other way round match no click unless they coincide.
        return n >= 2 && p[0].x <= click.x && click.x <= p[1].x && p[0].y <= click.y && click.y <= p[1].y;
    case shape::circle: {
        if (n < 2) return false;
        // The first point is the centre and the second lies on the rim; squares are compared to
        // avoid a root. With centre 10,10 and rim 10,15, a click at 13,14 gives 9 + 16 = 25
        // against 25 and still hits.
        double dx = p[0].x - click.x, dy = p[0].y - click.y;
        double rx = p[0].x - p[1].x, ry = p[0].y - p[1].y;
        return dx * dx + dy * dy <= rx * rx + ry * ry;
    }
    case shape::poly: return inside_polygon(p, n, click);
    case shape::point: {
        if (n < 1) return false;
        double dx = click.x - p[0].x, dy = click.y - p[0].y;
        // Hits within a distance of just under 3.2: 3 to the side gives 9, while 3 and 1 give 10
        // and miss.
        return dx * dx + dy * dy < 10.0;
    }
    default: return false;
    }
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// The next blank-separated token of the line (cut in place), or null at its end.
char* next_token(char** cursor) {
    char* p = *cursor;
    while (*p && is_blank(*p)) ++p;
    if (!*p) {
        *cursor = p;
        return nullptr;
    }
    char* start = p;
    while (*p && !is_blank(*p)) ++p;
    // Steps past the cut so that the next call goes on behind it. At the end of the line the
    // cursor stays on the terminator, and the next call returns null.
    if (*p) *p++ = '\0';
    *cursor = p;
    return start;
}

// Reads the points of the line's remaining tokens, up to the first without a ','.
int read_points(char** cursor, point* points) {
    // "10,20 30,40 end 5,6" gives 2 points, since "end" stops the reading. Points beyond
    // MAP_POINTS_MAX are left unread.
    int n = 0;
    while (n < MAP_POINTS_MAX) {
        char* token = next_token(cursor);
        if (!token) break;
        char* comma = std::strchr(token, ',');
        if (!comma) break;
        *comma = '\0';
        points[n].x = std::strtod(token, nullptr);
        points[n].y = std::strtod(comma + 1, nullptr);
        ++n;
    }
    return n;
}

}  // namespace

char* find_map_target(const char* map_file, const char* click_text, const char* map_url) {
    std::FILE* in = map_file ? file_open_mode(map_file, 'r') : nullptr;
    if (!in) return nullptr;
    // sscanf fills from the left, so "12" gives 12,0 and text without a leading number leaves 0,0.
    int cx = 0, cy = 0;
    if (click_text) (void)std::sscanf(click_text, "%d,%d", &cx, &cy);
    const point click{static_cast<double>(cx), static_cast<double>(cy)};

    auto* line = static_cast<char*>(heap_alloc(nullptr, MAP_LINE_MAX + 1));
    auto* points = static_cast<point*>(heap_alloc(nullptr, sizeof(point) * MAP_POINTS_MAX));
    char* target = nullptr;
    char* fallback = nullptr;
    bool short_of_memory = !line || !points;
    while (!short_of_memory && !target && file_read_line_max(in, line, MAP_LINE_MAX)) {
        char* cursor = line;
        char* keyword = next_token(&cursor);
        if (!keyword || keyword[0] == '#') continue;
        char* url = next_token(&cursor);
        if (!url) continue;
        shape s = shape_of(keyword);
        if (s == shape::fallback) {
            // A later default replaces an earlier one, whose copy is freed first.
            heap_free(fallback);
            fallback = heap_strdup(nullptr, url);
            short_of_memory = !fallback;
            continue;
        }
        if (s == shape::none) continue;
        int n = read_points(&cursor, points);
        if (hit(s, points, n, click)) {
            target = heap_strdup(nullptr, url);
            short_of_memory = !target;
        }
    }
    file_close(in);
    heap_free(line);
    heap_free(points);
    // The default is used only after the whole file was read without a hit, so its place in the
    // file does not matter.
    if (!target && !short_of_memory && fallback && *fallback) {
        target = fallback;
        fallback = nullptr;
    }
    heap_free(fallback);
    if (!target || short_of_memory) {
        heap_free(target);
        return nullptr;
    }
    char* absolute = url_make_absolute(target, map_url ? map_url : "/");
    heap_free(target);
    return absolute;
}

int image_map(http_request* request) {
    if (!map_url_to_file(request)) {
        request->status = STATUS_OVERLOADED;
        return 0;
    }
    char* target = find_map_target(request->file_name, request->query, request->url);
    if (!target) {
        request->status = STATUS_NOT_FOUND;
        return 0;
    }
    char location[SERVER_URL_SIZE];
    full_server_url(request, location, target, "");
    heap_free(target);
    // Copied before anything of the request is freed: if this fails, its URL, query and file name
    // are still as they were.
    char* url = heap_strdup(nullptr, location);
    if (!url) {
        request->status = STATUS_OVERLOADED;
        return 0;
    }
    heap_free_ptr(&request->url);
    heap_free_ptr(&request->query);
    heap_free_ptr(&request->file_name);
    request->url = request_own(request, url);
    request->extension = nullptr;
    request->status = STATUS_FOUND;
    return 1;
}
