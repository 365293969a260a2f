/*
 * Writes small map files into a temporary directory and checks which target a click gives, from
 * the lookup alone up to a whole HTTP request. Two tables of cases go through target(), which
 * writes the map, asks find_map_target and turns the answer into a string. The last test sends
 * parsed requests through image_map and reads the outcome from the shared request record. File
 * names are relative, so home_ must be usable before a test writes anything.
 */
#include "request/imagemap.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/request_support.h"
#include "util/memory.h"

namespace {

class ImageMap : public RequestTest {
protected:
    void SetUp() override {
        // A fatal failure here ends SetUp and keeps the test body from running, so no map is
        // written without a working directory.
        ASSERT_TRUE(home_.ok());
        RequestTest::SetUp();
    }
    // The target for the click in a map file holding `lines`, or "(none)".
    std::string target(const std::string& lines, const char* click, const char* map_url = "/maps/nav.map") {
        // Each call writes nav.map anew, so a case sees only its own lines.
        write_file("nav.map", lines);
        char* found = find_map_target("nav.map", click, map_url);
        // The result belongs to the caller, so its text is copied before heap_free. A null becomes
        // "(none)", which lets hits and misses be compared as strings.
        std::string text = found ? found : "(none)";
        heap_free(found);
        return text;
    }
    TempWorkDir home_{"imagemap"};
};

TEST_F(ImageMap, RegionsAndTheirEdges) {
    // With a default line a miss gives /d.htm. The maps below have none, so a miss there gives
    // "(none)".
    const std::string rect = "rect /a.htm 0,0 10,10\ndefault /d.htm\n";
    // Centre 50,50 and a point on the rim at 50,60 make a radius of 10. The click 57,57 is inside
    // (49 + 49 = 98, at most 100) and 58,58 outside (64 + 64 = 128). A click exactly on the rim,
    // such as 40,50, still hits.
    const std::string circle = "circle /c.htm 50,50 50,60\n";
    // The cases put the limit at a distance of 3: 23,20 hits (9 + 0 = 9) and 23,21 misses (9 + 1 =
    // 10).
    const std::string point = "point /p.htm 20,20\n";
    // The slanted side is x + y = 10, so 4,5 (sum 9) is inside and 5,6 (sum 11) outside. The
    // capitals also check that the keyword's case does not matter.
    const std::string triangle = "POLY /t.htm 0,0 10,0 0,10\n";
    const std::string square = "poly /s.htm 0,0 10,0 10,10 0,10\n";
    struct Case {
        int line;
        const std::string& map;
        const char* click;
        const char* expected;
    };
    const Case cases[] = {
        {__LINE__, rect, "5,5", "/a.htm"},      {__LINE__, rect, "11,5", "/d.htm"},
        {__LINE__, rect, "10,10", "/a.htm"},    {__LINE__, rect, "0,0", "/a.htm"},
        {__LINE__, rect, "0,11", "/d.htm"},     {__LINE__, rect, "-1,5", "/d.htm"},
        {__LINE__, rect, "5,-1", "/d.htm"},     {__LINE__, rect, nullptr, "/a.htm"},  // no query: (0, 0)
        {__LINE__, rect, "7", "/a.htm"},        // (7, 0)
        {__LINE__, circle, "50,60", "/c.htm"},  {__LINE__, circle, "57,57", "/c.htm"},
        {__LINE__, circle, "58,58", "(none)"},  {__LINE__, circle, "40,50", "/c.htm"},
        {__LINE__, circle, "39,50", "(none)"},  {__LINE__, point, "21,22", "/p.htm"},
        {__LINE__, point, "23,20", "/p.htm"},   {__LINE__, point, "23,21", "(none)"},
        {__LINE__, point, "20,20", "/p.htm"},   {__LINE__, triangle, "2,2", "/t.htm"},
        {__LINE__, triangle, "8,8", "(none)"},  {__LINE__, triangle, "4,5", "/t.htm"},
        {__LINE__, triangle, "5,6", "(none)"},  {__LINE__, triangle, "-1,2", "(none)"},
        // The ray runs towards increasing x: left and bottom edges are outside, right and top inside.
        {__LINE__, square, "0,5", "(none)"},    {__LINE__, square, "10,5", "/s.htm"},
        {__LINE__, square, "5,0", "(none)"},    {__LINE__, square, "5,10", "/s.htm"},
        {__LINE__, square, "0,0", "(none)"},    {__LINE__, square, "11,5", "(none)"},
        {__LINE__, square, "5,5", "/s.htm"},
    };
    for (const Case& c : cases) {
        // Every failure would otherwise point at the one EXPECT_EQ below; the traced number leads
        // to the row of the table.
        SCOPED_TRACE(c.line);
        EXPECT_EQ(target(c.map, c.click), c.expected);
    }
}

TEST_F(ImageMap, FileFormat) {
    struct Case {
        int line;
        const char* map;
        const char* click;
        const char* expected;
    };
    const Case cases[] = {
        {__LINE__, "rect /a.htm 10,10 0,0\n", "5,5", "(none)"},  // corners reversed: never hit
        {__LINE__, "rect /near.htm 0,0 100,100\npoint /p.htm 5,5\n", "5,5", "/near.htm"},  // first wins
        {__LINE__, "# rect /x.htm 0,0 9,9\n\nrect /y.htm 0,0 9,9\n", "1,1", "/y.htm"},
        {__LINE__, "rect\nrect /a.htm 0,0 9,9\n", "1,1", "/a.htm"},           // one token: ignored
        {__LINE__, "oval /o.htm 0,0 9,9\ndefault /d.htm\n", "1,1", "/d.htm"},  // unknown keyword
        {__LINE__, "default /d1.htm\ndefault /d2.htm\n", "1,1", "/d2.htm"},    // later default wins
        {__LINE__, "Rect\t/tab.htm\t0,0\t9,9\r\n", "1,1", "/tab.htm"},         // tabs, CR LF, case
        {__LINE__, "rect /a.htm 0.5,0.5 1.5,1.5\n", "1,1", "/a.htm"},          // points are decimal
        {__LINE__, "rect /a.htm 0,0 junk 9,9\n", "1,1", "(none)"},             // points end at "junk"
        {__LINE__, "poly /none.htm\ndefault /d.htm\n", "0,0", "/d.htm"},       // no points: no hit
        {__LINE__, "circle /c.htm 5,5\n", "5,5", "(none)"},                     // too few points
        {__LINE__, "rect next.htm 0,0 9,9\n", "1,1", "/maps/next.htm"},        // relative: map's directory
        {__LINE__, "rect http://elsewhere.example/x 0,0 9,9\n", "1,1", "http://elsewhere.example/x"},
        {__LINE__, "", "1,1", "(none)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(target(c.map, c.click), c.expected);
    }
    // target() writes its map before asking, so a map that does not exist has to be asked for
    // directly. The answer is null and nothing needs freeing.
    EXPECT_EQ(find_map_target("missing.map", "1,1", "/m.map"), nullptr);
}

TEST_F(ImageMap, PolygonsOfManyCorners) {
    // A 100-corner staircase polygon: only the first 100 points count, so a 101st corner that
    // would close it differently is never read.
    std::string line = "poly /big.htm";
    // Each round adds two corners, (2i,0) and (2i+1,1), so the line runs 0,0 1,1 2,0 up to 98,0
    // 99,1: exactly 100 points, all with y at most 1.
    for (int i = 0; i < 50; ++i) line += " " + std::to_string(i * 2) + ",0 " + std::to_string(i * 2 + 1) + ",1";
    EXPECT_EQ(target(line + " 200,1000\ndefault /d.htm\n", "120,500"), "/d.htm");  // 101st point left out
    // The first polygon ends at y 1 and misses, so the hit comes from the second. At y 500 its
    // long sides lie at x 100 and about x 149, and 120 is between them.
    EXPECT_EQ(target(line + "\npoly /big.htm 0,0 99,1 200,1000\n", "120,500"), "/big.htm");  // with it: inside
    // A concave polygon (a "U"): the notch is outside, the arms inside.
    const std::string u = "poly /u.htm 0,0 30,0 30,30 20,30 20,10 10,10 10,30 0,30\n";
    // At y 20 the upright sides are at x 0, 10, 20 and 30. A ray to the right crosses three of
    // them from x 5, two from 15 and one from 25; an odd count means inside. At y 5 only the outer
    // sides are met, so 15,5 is inside.
    EXPECT_EQ(target(u, "5,20"), "/u.htm");
    EXPECT_EQ(target(u, "15,20"), "(none)");
    EXPECT_EQ(target(u, "25,20"), "/u.htm");
    EXPECT_EQ(target(u, "15,5"), "/u.htm");
}

TEST_F(ImageMap, RedirectOrNotFound) {
    ASSERT_EQ(mkdir("webpages", 0755), 0);
    ASSERT_EQ(mkdir("webpages/maps", 0755), 0);
    write_file("webpages/maps/nav.map", "rect next.htm 0,0 10,10\n");
    auto ask = [&](const char* line) {
        fresh();
        std::string text = std::string(line) + "\r\nHost: www.example.test\r\n\r\n";
        std::vector<char> buffer(text.begin(), text.end());
        // request_parse gets a pointer without a length, so the text must carry its own
        // terminator; the range copied above leaves it out.
        buffer.push_back('\0');
        // The ASSERT macros return without a value, which a lambda returning int does not allow,
        // so this check is an EXPECT.
        EXPECT_EQ(request_parse(&request, buffer.data()), 1);
        request_set_host(&request, "<any>", "webpages", "cgi-bin", "*");
        request.port = 8080;
        symtab_put(config, "server:translate", "1");
        return image_map(&request);
    };
    EXPECT_EQ(ask("GET /maps/nav.map?5,5 HTTP/1.0"), 1);
    EXPECT_EQ(request.status, STATUS_FOUND);
    // The map's next.htm is first resolved against the map's directory, then completed with the
    // Host field and the port set in ask().
    EXPECT_STREQ(request.url, "http://www.example.test:8080/maps/next.htm");
    // The click coordinates must not travel on to the new address.
    EXPECT_EQ(request.query, nullptr);
    // The map exists but has no region at 50,50 and no default line. The outcome is the same 404
    // as for the absent map below.
    EXPECT_EQ(ask("GET /maps/nav.map?50,50 HTTP/1.0"), 0);
    EXPECT_EQ(request.status, STATUS_NOT_FOUND);
    EXPECT_EQ(ask("GET /maps/gone.map?5,5 HTTP/1.0"), 0);
    EXPECT_EQ(request.status, STATUS_NOT_FOUND);
    // Memory short at any step: an error status and nothing held beyond the record.
    for (int n = 0;; ++n) {
        fresh();
        std::string text = "GET /maps/nav.map?5,5 HTTP/1.0\r\nHost: www.example.test\r\n\r\n";
        ASSERT_EQ(request_parse(&request, text.data()), 1);
        request_set_host(&request, "<any>", "webpages", "cgi-bin", "*");
        // Switched on only after parsing, so that the shortage strikes inside image_map, and
        // cleared before the checks. Each round lets it get further, until a round succeeds and
        // ends the loop.
        heap_fail_after(n);
        int result = image_map(&request);
        heap_fail_clear();
        if (result == 1) break;
        EXPECT_TRUE(request.status == STATUS_NOT_FOUND || request.status == STATUS_OVERLOADED);
        // Stops the loop if image_map should not succeed however much memory it is given.
        ASSERT_LT(n, 50);
    }
}

}  // namespace
