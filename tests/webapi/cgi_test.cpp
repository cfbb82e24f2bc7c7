// Decoders of the CGI request: method, percent-decoding, query, form, multipart, length.
#include "webapi/cgi.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/harness/TestSupport.h"

namespace {

// Renders a map as key=value; pairs in the map's own iteration order. The form rows show that this
// order is sorted: the input username=u&password=p dumps as password=p;username=u;.
std::string dump(const cgi_map& m) {
    std::string out;
    for (const auto& [k, v] : m) out += k + "=" + v + ";";
    return out;
}

struct MultipartField {
    std::string header;  // Content-Disposition and anything else, without the blank line
    std::string content;
};

// Builds a multipart body. Each field is --boundary, CRLF, its header, a blank line, the content
// and CRLF, and the body ends with --boundary-- and CRLF. For boundary B and one field with
// content 1 this gives --B, the header, a blank line, 1, then --B--.
std::string multipart(const std::string& boundary, const std::vector<MultipartField>& fields) {
    std::string body;
    for (const auto& f : fields) body += "--" + boundary + "\r\n" + f.header + "\r\n\r\n" + f.content + "\r\n";
    return body + "--" + boundary + "--\r\n";
}

class CgiDecode : public ::testing::Test {
protected:
    // The decoders keep their parts and the multipart flag in globals that outlive a test, so
    // every test ends by freeing the parts and clearing the flag.
    void TearDown() override {
        cgi_free();
        cgi_multipart = false;
    }
};

TEST(CgiMethod, MapsRequestMethodExactly) {
    const struct {
        const char* method;
        int code;
    } cases[] = {{"GET", 0}, {"HEAD", 0}, {"POST", 1}, {"PUT", 2}, {"DELETE", 3},
                 {"get", -1}, {"PATCH", -1}, {"", -1}, {nullptr, -1}};
    // Only the exact upper-case names map to a code, and HEAD gets the same code as GET. Lower
    // case, other methods, an empty value and an unset variable all give -1.
    for (const auto& c : cases) {
        if (c.method)
            setenv("REQUEST_METHOD", c.method, 1);
        else
            unsetenv("REQUEST_METHOD");
        EXPECT_EQ(cgi_method(), c.code) << (c.method ? c.method : "(unset)");
    }
    // Cleared so that later tests in the same process do not inherit the method of the last row.
    unsetenv("REQUEST_METHOD");
}

TEST(CgiUrlDecode, DecodesAndStaysInsideText) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"%41%62", "Ab"}, {"%4a", "J"}, {"%4A", "J"}, {"a+b", "a+b"}, {"100%25", "100%"},
        {"a%", "a%"},     {"a%4", "a%4"}, {"%", "%"}, {"%%41", "T1"}, {"", ""},
    };
    for (const auto& c : cases) {
        std::string text = c.in;
        // Decoding happens in place, in the string's own buffer. An empty input still has its
        // terminating zero at index 0. The rows expect a plus sign to stay a plus sign, and a
        // percent sign at the very end, or followed by only one character, to be copied as it is.
        cgi_url_decode(&text[0]);
        EXPECT_STREQ(text.c_str(), c.out) << c.in;
    }
}

TEST(CgiFind, MatchesOnlyWhollyInsideLength) {
    // Nine bytes with a zero at index 2, so a search has to go by the given length and not stop at
    // the zero. "--XY" occupies indexes 5 to 8: it fits within n = 9 but not within n = 8, and n =
    // 0 finds nothing at all.
    const char text[] = "ab\0cd--XY";
    EXPECT_EQ(cgi_find(text, 9, "--XY"), text + 5);  // past the zero byte
    EXPECT_EQ(cgi_find(text, 8, "--XY"), nullptr);   // would run past n
    EXPECT_EQ(cgi_find(text, 9, "zz"), nullptr);
    EXPECT_EQ(cgi_find(text, 0, "a"), nullptr);
}

TEST(CgiQuery, PairsNeedKeyAndValue) {
    // A query pair is kept only when both its key and its value are non-empty. A 40-character key
    // drops the whole pair, and a repeated key keeps its first value. Plus becomes a space, and
    // %3D is decoded after the split, so the = lands inside the value. A 600-character value is
    // cut to 511.
    const std::string key40(40, 'k');
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"a=1&b=x+y&a=2", "a=1;b=x y;"},
        {"k=", ""},
        {"k", ""},
        {"=v", ""},
        {key40 + "=v", ""},
        {"&&a=1&&", "a=1;"},
        {"%41=%42%43&c=d%3De", "A=BC;c=d=e;"},
        {"t=" + std::string(600, 'x'), "t=" + std::string(511, 'x') + ";"},
    };
    for (const auto& c : cases) {
        cgi_map m;
        cgi_decode_query(c.in.c_str(), m);
        EXPECT_EQ(dump(m), c.out) << c.in;
    }
}

TEST(CgiQuery, UnsetQueryStringIsAnError) {
    cgi_map m;
    unsetenv("QUERY_STRING");
    // An unset QUERY_STRING is an error. A set one is decoded into the map with the same rules as
    // cgi_decode_query.
    EXPECT_EQ(cgi_parse_query(m), -1);
    setenv("QUERY_STRING", "a=1", 1);
    EXPECT_EQ(cgi_parse_query(m), 0);
    EXPECT_EQ(dump(m), "a=1;");
    unsetenv("QUERY_STRING");
}

TEST(CgiForm, KeysWithoutValueAreKept) {
    // Form bodies differ from queries in four ways. A key without a value is kept with an empty
    // value. A 40-character key is cut to 31 characters and loses its value. The first of a
    // repeated key wins. A newline ends a value, so the c after it is dropped.
    const std::string key40(40, 'k');
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"k", "k=;"},
        {"k=", "k=;"},
        {"=v", ""},
        {key40 + "=v", std::string(31, 'k') + "=;"},
        {"username=u&password=p", "password=p;username=u;"},
        {"a=1&a=2", "a=1;"},
        {"msg=hello+world%21", "msg=hello world!;"},
        {"a=b\nc&d=e", "a=b;d=e;"},
    };
    for (const auto& c : cases) {
        cgi_map m;
        std::string body = c.in;
        // The form decoder writes into the body, so it is given a writable copy.
        cgi_decode_form(&body[0], m);
        EXPECT_EQ(dump(m), c.out) << c.in;
    }
}

TEST_F(CgiDecode, MultipartKeepsPartsInOrderAndBinaryIntact) {
    const std::string bin("\x00\x01\x02", 3);
    std::string body = multipart("XyZ", {{"Content-Disposition: form-data; name=\"dir\"", "/tmp"},
                                         {"Content-Disposition: form-data; name=\"file\"; filename=\"a.bin\"\r\n"
                                          "Content-Type: application/octet-stream",
                                          bin},
                                         {"Content-Disposition: form-data; name=\"title\"", "hi"}});
    cgi_map form;
    // A multipart body fills cgi_parts, not the form map, and sets the global flag.
    ASSERT_EQ(cgi_decode_body("multipart/form-data; boundary=XyZ", body.data(), body.size(), form), 0);
    EXPECT_TRUE(cgi_multipart);
    EXPECT_TRUE(form.empty());
    ASSERT_EQ(cgi_parts.size(), 3u);
    EXPECT_STREQ(cgi_parts[0].name, "dir");
    EXPECT_STREQ(cgi_parts[0].data, "/tmp");
    EXPECT_STREQ(cgi_parts[0].filename, "");
    EXPECT_STREQ(cgi_parts[1].name, "file");
    EXPECT_STREQ(cgi_parts[1].filename, "a.bin");
    ASSERT_EQ(cgi_parts[1].length, 3);
    // Parts are kept by length, so zero bytes inside the content survive. A zero byte is also
    // placed just past the content, so text parts can be read as C strings.
    EXPECT_EQ(std::string(cgi_parts[1].data, 3), bin);
    EXPECT_EQ(cgi_parts[1].data[3], '\0');
    EXPECT_STREQ(cgi_parts[2].name, "title");
    EXPECT_STREQ(cgi_part_value("title"), "hi");
    EXPECT_STREQ(cgi_part_filename("file"), "a.bin");
    // cgi_part_data returns the part's length, 3 here, and returns -1 for an unknown name.
    // cgi_part_int returns its default for a missing part.
    char* data = nullptr;
    EXPECT_EQ(cgi_part_data("file", &data), 3);
    EXPECT_EQ(cgi_part_data("nothing", &data), -1);
    EXPECT_EQ(cgi_part_int("missing", 7), 7);
}

// Each body holds one broken part between two good ones; the good ones must survive.
TEST_F(CgiDecode, MalformedPartsAreSkippedOthersKept) {
    const struct {
        const char* what;
        MultipartField bad;
    } cases[] = {
        {"no name", {"Content-Disposition: form-data; id=\"x\"", "v"}},
        {"name without closing quote", {"Content-Disposition: form-data; name=\"x", "v"}},
        {"name only in the content", {"Content-Type: text/plain", "x name=\"y\""}},
        {"file name without closing quote", {"Content-Disposition: form-data; name=\"f\"; filename=\"a", "v"}},
    };
    // The same two good parts surround each broken one. Names come only from a quoted name= in the
    // part's header. So a part whose name or file name lacks its closing quote is dropped, and so
    // is a part whose name appears only in the content.
    for (const auto& c : cases) {
        std::string body = multipart("b0undary", {{"Content-Disposition: form-data; name=\"first\"", "1"},
                                                  c.bad,
                                                  {"Content-Disposition: form-data; name=\"last\"", "2"}});
        cgi_decode_multipart("multipart/form-data; boundary=b0undary", body.data(), body.size());
        ASSERT_EQ(cgi_parts.size(), 2u) << c.what;
        EXPECT_STREQ(cgi_parts[0].name, "first") << c.what;
        EXPECT_STREQ(cgi_parts[1].name, "last") << c.what;
        // cgi_parts keeps growing across calls, so it is emptied before the next row decodes.
        cgi_free();
    }
}

TEST_F(CgiDecode, ContentLookingLikeAFileHeaderStaysAField) {
    std::string body = multipart("B", {{"Content-Disposition: form-data; name=\"note\"",
                                        "see filename=\"x\" and name=\"y\""}});
    // name= and filename= inside the content are not read as header parameters. The part keeps the
    // name from its header and an empty file name.
    cgi_decode_multipart("multipart/form-data; boundary=B", body.data(), body.size());
    ASSERT_EQ(cgi_parts.size(), 1u);
    EXPECT_STREQ(cgi_parts[0].name, "note");
    EXPECT_STREQ(cgi_parts[0].filename, "");
}

TEST_F(CgiDecode, BrokenBodiesGiveNoPartsAndNoOverrun) {
    const std::string long_boundary(300, 'q');
    const struct {
        const char* what;
        std::string type;
        std::string body;
        size_t parts;
    } cases[] = {
        {"no boundary parameter", "multipart/form-data", multipart("B", {{"x; name=\"a\"", "1"}}), 0},
        {"boundary longer than its buffer", "multipart/form-data; boundary=" + long_boundary,
         multipart(long_boundary, {{"x; name=\"a\"", "1"}}), 0},
        {"cut before the header end", "multipart/form-data; boundary=B", "--B\r\nx; name=\"a\"\r\n", 0},
        {"header end overlapping the delimiter", "multipart/form-data; boundary=B",
         "--B\r\nx; name=\"a\"\r\n\r\n--B--", 0},
        {"no final delimiter", "multipart/form-data; boundary=B", "--B\r\nx; name=\"a\"\r\n\r\nvalue", 1},
        {"empty body", "multipart/form-data; boundary=B", "", 0},
    };
    // Four rows give no parts: a missing or 300-character boundary, a body cut before its blank
    // line, a header end whose last CRLF is also the start of the delimiter, and an empty body. A
    // part with no closing delimiter is still kept. The flag is expected to be set in every row,
    // even when nothing is decoded.
    for (const auto& c : cases) {
        // A heap copy of exactly the body's size lets the sanitizer see any read past it.
        std::vector<char> copy(c.body.begin(), c.body.end());
        cgi_decode_multipart(c.type.c_str(), copy.data(), copy.size());
        EXPECT_TRUE(cgi_multipart) << c.what;
        EXPECT_EQ(cgi_parts.size(), c.parts) << c.what;
        cgi_free();
    }
}

TEST_F(CgiDecode, LongNamesAreCutToTheirFields) {
    std::string name(200, 'n'), file(200, 'f');
    std::string body = multipart("B", {{"x; name=\"" + name + "\"; filename=\"" + file + "\"", "1"}});
    cgi_decode_multipart("multipart/form-data; boundary=B", body.data(), body.size());
    ASSERT_EQ(cgi_parts.size(), 1u);
    // Both the name and the file name are cut to 127 characters.
    EXPECT_EQ(std::string(cgi_parts[0].name), name.substr(0, 127));
    EXPECT_EQ(std::string(cgi_parts[0].filename), file.substr(0, 127));
}

TEST_F(CgiDecode, ContentTypeChoosesTheDecoder) {
    const struct {
        const char* type;
        const char* body;
        const char* form;
        const char* json;
        bool multipart;
    } cases[] = {
        {"application/json; charset=utf-8", "{\"a\":1}", "", "{\"a\":1}", false},
        {"application/x-www-form-urlencoded", "a=1&b", "a=1;b=;", nullptr, false},
        {"text/plain", "a=1", "", nullptr, false},
        {"multipart/form-data; boundary=Q", "a=1", "", nullptr, true},
    };
    // A JSON content type keeps the whole body in cgi_json_body and leaves the form empty. A
    // url-encoded body goes to the form, with b kept as an empty value. text/plain gives nothing.
    // A multipart type sets the flag even when the body has no delimiter. Every row returns 0.
    for (const auto& c : cases) {
        cgi_map form;
        // Reset by hand, because the rows share one test and only the fixture's TearDown clears
        // the flag.
        cgi_multipart = false;
        EXPECT_EQ(cgi_decode_body(c.type, c.body, strlen(c.body), form), 0) << c.type;
        EXPECT_EQ(dump(form), c.form) << c.type;
        if (c.json)
            EXPECT_STREQ(cgi_json_body, c.json) << c.type;
        else
            EXPECT_EQ(cgi_json_body, nullptr) << c.type;
        EXPECT_EQ(cgi_multipart, c.multipart) << c.type;
        cgi_free();
    }
}

TEST(CgiContentLength, DigitsOnlyAndBounded) {
    const struct {
        const char* text;
        long value;
    } cases[] = {
        {nullptr, 0},       {"", 0},       {"0", 0},        {"12", 12},         {"007", 7},
        {"12a", -1},        {"-1", -1},    {" 5", -1},      {"5 ", -1},         {"16777216", 16777216},
        {"16777217", -2},   {"99999999999999999999999", -2},
    };
    // The text must be decimal digits only. Leading zeros are allowed, and any sign, space or
    // letter gives -1. Unset and empty both give 0. With CGI_MAX_BODY, 16777216 passes, while
    // 16777217 and a number too long for a long both give -2.
    for (const auto& c : cases)
        EXPECT_EQ(cgi_content_length(c.text, CGI_MAX_BODY), c.value) << (c.text ? c.text : "(unset)");
}

// The body arrives on standard input; these run the whole read with a file as stdin.
class CgiBody : public CgiDecode {
protected:
    // Sets up one request. The body becomes standard input through a file, and CONTENT_LENGTH and
    // CONTENT_TYPE are set, or removed when null.
    void feed(const std::string& body, const char* length, const char* type) {
        orvik::test::write_file(dir.file("body"), body);
        // freopen replaces stdin itself, so the body read sees this file. A failing ASSERT here
        // leaves only this helper; the test itself carries on.
        ASSERT_TRUE(freopen(dir.file("body").c_str(), "rb", stdin));
        if (length)
            setenv("CONTENT_LENGTH", length, 1);
        else
            unsetenv("CONTENT_LENGTH");
        if (type)
            setenv("CONTENT_TYPE", type, 1);
        else
            unsetenv("CONTENT_TYPE");
    }
    void TearDown() override {
        // The variables are removed before the base cleanup, so no later test sees this request.
        unsetenv("CONTENT_LENGTH");
        unsetenv("CONTENT_TYPE");
        CgiDecode::TearDown();
    }
    orvik::test::TempDir dir;
};

TEST_F(CgiBody, ReadsAndRefuses) {
    const struct {
        const char* what;
        std::string body;
        const char* length;
        const char* type;
        int rc;
        int status;
        const char* form;
    } cases[] = {
        {"form", "a=1&b=2", "7", "application/x-www-form-urlencoded", 0, 0, "a=1;b=2;"},
        {"only the announced length is read", "a=1&b=2", "3", "application/x-www-form-urlencoded", 0, 0, "a=1;"},
        {"no content type", "a=1", "3", nullptr, -1, 0, ""},
        {"too large", "a=1", "16777217", "application/x-www-form-urlencoded", -1, 413, ""},
    };
    // Only the announced length is read: a length of 3 for a 7-byte body yields just a=1. A
    // missing type fails with -1 and status 0. A length above the limit fails with -1 and status
    // 413, and the form stays empty.
    for (const auto& c : cases) {
        feed(c.body, c.length, c.type);
        cgi_map form;
        EXPECT_EQ(cgi_parse_body(form), c.rc) << c.what;
        EXPECT_EQ(cgi_body_status, c.status) << c.what;
        EXPECT_EQ(dump(form), c.form) << c.what;
        cgi_free();
    }
}

// A request that needs a body and has none (or a broken one) ends the program before
// anything is printed or sent: the web server answers it, the user interface never sees it.
TEST_F(CgiBody, MissingOrBrokenBodyEndsWithStatusOneAndNoOutput) {
    const struct {
        const char* what;
        std::string body;
        const char* length;
    } cases[] = {
        {"no length", "a=1", nullptr},
        {"empty length", "a=1", ""},
        {"zero length", "a=1", "0"},
        {"length not a number", "a=1", "3x"},
        {"negative length", "a=1", "-3"},
        {"short body", "a=1", "10"},
    };
    const std::string out = dir.file("stdout");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        feed(c.body, c.length, "application/x-www-form-urlencoded");
        // The output file starts out holding text, so finding it empty afterwards shows two
        // things: the child reached the freopen that truncates it, and then printed nothing, not
        // even "returned".
        orvik::test::write_file(out, "untouched");
        // EXPECT_EXIT runs the block in a child process. The child must end with exit status 1 and
        // must never return from cgi_parse_body.
        EXPECT_EXIT(
            {
                // Whatever the child prints lands here; exit() flushes it.
                if (!freopen(out.c_str(), "w", stdout)) abort();
                cgi_map form;
                cgi_parse_body(form);
                printf("returned");
            },
            ::testing::ExitedWithCode(1), "");
        EXPECT_EQ(orvik::test::read_file(out), "");
    }
}

TEST(CgiParam, MultipartLooksAtPartsElseQueryThenForm) {
    cgi_map query{{"a", "q"}}, form{{"a", "f"}, {"b", "7"}};
    cgi_multipart = false;
    // Without the multipart flag the query is asked first and the form second, so a key present in
    // both gives q. A missing key gives null. cgi_param_int turns the form's text 7 into 7 and a
    // missing key into 0.
    EXPECT_STREQ(cgi_param(query, form, "a"), "q");
    EXPECT_EQ(cgi_param_int(query, form, "b"), 7);
    EXPECT_EQ(cgi_param(query, form, "c"), nullptr);
    EXPECT_EQ(cgi_param_int(query, form, "c"), 0);
    cgi_multipart = true;
    // With the flag set, neither map is asked. No parts are decoded here, so even a gives null.
    EXPECT_EQ(cgi_param(query, form, "a"), nullptr);
    // The flag is global and this test has no fixture, so it is put back by hand.
    cgi_multipart = false;
}

}  // namespace
