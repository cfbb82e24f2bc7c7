// The gateway's own reply layout and the text catalogue.
#include <gtest/gtest.h>

#include <string>

#include "tests/harness/TestSupport.h"
#include "webapi/api.h"
#include "webapi/text_catalog.h"

namespace {

// The header block that api_reply prints after its Status line. The final empty CRLF line ends the
// headers, so the JSON object follows it directly.
const char kHeaders[] =
    "Cache-Control: no-cache,no-store\r\nConnection: Keep-Alive\r\nContent-Type: application/json; charset=utf-8\r\n\r\n";

TEST(ApiReply, PrintsStatusHeadersAndObject) {
    testing::internal::CaptureStdout();
    time_t before = time(nullptr);
    api_reply(501, "That method is not implemented.", nullptr);
    fflush(stdout);
    std::string out = testing::internal::GetCapturedStdout();
    // Only the timestamp changes from run to run, so the reply is checked in three pieces. The
    // fixed head runs up to the timestamp value, the fixed tail holds an empty data object, and
    // between them there may be only decimal digits.
    const std::string head = std::string("Status: 501\r\n") + kHeaders +
                             "{\n\t\"code\": 501,\n\t\"message\": \"That method is not implemented.\",\n\t\"timestamp\": ";
    const std::string tail = ",\n\t\"data\": {}\n}";
    ASSERT_GT(out.size(), head.size() + tail.size()) << out;
    ASSERT_EQ(out.compare(0, head.size(), head), 0) << out;
    ASSERT_EQ(out.compare(out.size() - tail.size(), tail.size(), tail), 0) << out;
    const std::string digits = out.substr(head.size(), out.size() - head.size() - tail.size());
    ASSERT_EQ(digits.find_first_not_of("0123456789"), std::string::npos) << out;
    long stamp = std::stol(digits);
    // The stamp has to lie between the clock read before the call and the clock read after it, so
    // it is the current time in whole seconds.
    EXPECT_GE(stamp, before);
    EXPECT_LE(stamp, time(nullptr));
}

TEST(ApiHandleRequest, UnknownMethodAnswersWithoutSending) {
    cgi_map query{{"a", "1"}}, form;
    testing::internal::CaptureStdout();
    auto t0 = std::chrono::steady_clock::now();
    api_handle_request(query, form, -1);
    fflush(stdout);
    std::string out = testing::internal::GetCapturedStdout();
    // rfind with position 0 only matches at the very start, so the reply must begin with the 501
    // status line.
    EXPECT_EQ(out.rfind("Status: 501\r\n", 0), 0u) << out;
    EXPECT_NE(out.find("That method is not implemented."), std::string::npos);
    // No request means no 400 ms wait for a reply.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(300));
}

class TextCatalog : public ::testing::Test {
protected:
    // Every test gets one catalogue with an err404 entry in three languages. Which of them a
    // lookup returns is chosen by the separate language file that each test writes.
    void SetUp() override {
        orvik::test::write_file(dir.file("http.xml"),
                                "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                                "<http><err404><EN>Not found</EN><DE>Nicht gefunden</DE>"
                                "<FR>Page introuvable \xc3\xa9</FR></err404></http>\n");
    }
    orvik::test::TempDir dir;
};

TEST_F(TextCatalog, LooksUpKeyInTheLanguage) {
    // Each row says what the lookup should give. A trailing newline in the language file is
    // ignored and a leading slash in the key is accepted. An unknown key or language gives N/A,
    // and an empty or missing language file gives the EN text.
    const struct {
        const char* language;  // file content, or NULL for no file
        const char* key;
        const char* text;
    } cases[] = {
        {nullptr, "http/err404", "Not found"},
        {"DE\n", "http/err404", "Nicht gefunden"},
        {"FR", "/http/err404", "Page introuvable \xc3\xa9"},
        {"DE", "http/err500", "N/A"},
        {"IT", "http/err404", "N/A"},
        {"", "http/err404", "Not found"},
    };
    for (const auto& c : cases) {
        std::string lang = dir.file("language");
        // The language file is removed first, so a row with a null language really has no file,
        // whatever the row before it wrote.
        std::remove(lang.c_str());
        if (c.language) orvik::test::write_file(lang, c.language);
        text_catalog cat(lang.c_str(), dir.file("http.xml").c_str());
        EXPECT_STREQ(cat.text(c.key), c.text) << (c.language ? c.language : "(none)") << " " << c.key;
    }
}

TEST_F(TextCatalog, LongLanguageCodeIsCutAndMissingTextsGiveNA) {
    std::string lang = dir.file("language");
    orvik::test::write_file(lang, std::string(400, 'L'));
    text_catalog cat(lang.c_str(), dir.file("none.xml").c_str());
    // The 400 characters written to the language file come back as only the first 15.
    EXPECT_EQ(std::string(cat.language()), std::string(15, 'L'));
    // none.xml is never written, so every lookup gives N/A, and so does a 600-character key.
    EXPECT_STREQ(cat.text("http/err404"), "N/A");
    EXPECT_STREQ(cat.text(std::string(600, 'k').c_str()), "N/A");
}

}  // namespace
