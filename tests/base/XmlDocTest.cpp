/*
 * Exercises xml_doc, a wrapper over a TinyXML document that is addressed by slash-separated paths.
 * It covers reads with defaults, writes that create the elements they need, printing, loading and
 * saving to files. Each test builds its own xml_doc from a text or from nothing, then checks
 * get_text, get_int and find results, the printed text, or the file on disk. File tests work
 * inside a TempDir and check that a save, whether it fails or repeats, leaves only the target file
 * behind. The last test runs four documents on four threads to check that their path walks do not
 * disturb each other.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/xml_doc.h"
#include "tests/harness/TestSupport.h"

namespace {

using orvik::test::read_file;
using orvik::test::TempDir;
using orvik::test::write_file;

// Shared input for several tests: url has text, index is empty, num and word test digit parsing,
// data holds child elements and neg carries a sign.
const char* const kMessage =
    "<params><url>sip:101@10.0.0.2</url><index></index><num>12ab</num><word>abc</word>"
    "<data><a/><b>1</b></data><neg>-5</neg></params>";

TEST(XmlDocRead, PathsAndDefaults) {
    struct Case {
        std::string path;
        const char* text;  // NULL: no value
        int number;        // get_int with default 77
    } cases[] = {
        {"/params/url", "sip:101@10.0.0.2", 0},
        {"params/url", "sip:101@10.0.0.2", 0},
        {"//params//url//", "sip:101@10.0.0.2", 0},
        {"/params/url/", "sip:101@10.0.0.2", 0},
        {"/params/index", nullptr, 77},  // element without content
        {"/params/num", "12ab", 12},     // leading digits only
        {"/params/word", "abc", 0},      // no digits: 0, not the default
        {"/params/neg", "-5", -5},
        {"/params/data", "a", 0},        // first child is an element: its name
        {"/params/missing", nullptr, 77},
        {"/Params/url", nullptr, 77},    // names are case-sensitive
        {"/url", nullptr, 77},           // the first component is the root
        {"/params/url/x", nullptr, 77},  // the text node has no children
        {"///", nullptr, 77},
        {"", nullptr, 77},
        {"/params/" + std::string(600, 'u'), nullptr, 77},  // longer than a path may be
    };
    // One document is parsed once and every case is read three ways: get_text, get_int with
    // default 77, and get_text_or with "dflt". A case whose text is null must fall back in all
    // three.
    xml_doc doc(kMessage);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const char* got = doc.get_text(c.path.c_str());
        if (c.text) {
            ASSERT_NE(nullptr, got);
            EXPECT_STREQ(c.text, got);
        } else {
            EXPECT_EQ(nullptr, got);
        }
        // get_int uses the default only when there is no text at all. Text without leading digits
        // gives 0, as the word row shows, and "12ab" gives 12 from its leading digits.
        EXPECT_EQ(c.number, doc.get_int(c.path.c_str(), 77));
        EXPECT_STREQ(c.text ? c.text : "dflt", doc.get_text_or(c.path.c_str(), "dflt"));
    }
    // A null path is refused by both lookups rather than read as the root.
    EXPECT_EQ(nullptr, doc.get_text(nullptr));
    EXPECT_EQ(nullptr, doc.find(nullptr));
}

// Null, empty, non-XML, unbalanced and truncated bodies must all act as an empty document: no
// text, and the caller's default from get_int.
TEST(XmlDocRead, BodiesThatAreNotDocumentsGiveDefaults) {
    const char* bodies[] = {nullptr, "", "not xml", "\xef\xbb\xbf", "<a><b></a>", "<params", "</params>"};
    for (const char* body : bodies) {
        SCOPED_TRACE(body ? body : "(null)");
        xml_doc doc(body);
        EXPECT_EQ(nullptr, doc.get_text("/params/url"));
        EXPECT_EQ(-3, doc.get_int("/params/url", -3));
    }
}

// find returns a node that the free functions xml_path_text and xml_path_int accept as a starting
// point. Their paths are then taken relative to that node, with or without a leading slash.
TEST(XmlDocRead, ReadsStartFromAnyNode) {
    xml_doc doc("<event><type>3</type><from><id>0101</id></from></event>");
    TiXmlNode* from = doc.find("/event/from");
    ASSERT_NE(nullptr, from);
    EXPECT_STREQ("0101", xml_path_text(from, "id"));
    EXPECT_EQ(101, xml_path_int(from, "/id", -1));
    // type is a sibling of from, not its child, so the walk that starts at from fails and gives
    // the default.
    EXPECT_EQ(-1, xml_path_int(from, "type", -1));
    // xml_find_path from the document node reaches the same node that doc.find returns.
    EXPECT_EQ(from, xml_find_path(doc.document(), "event/from"));
}

// set_text and set_int create every missing element along the path. text() prints one element per
// line, with one tab per nesting level and a closing newline.
TEST(XmlDocWrite, CreatesElementsAndPrintsWithTabs) {
    xml_doc doc;
    ASSERT_EQ(0, doc.set_text("/params/call/url", "sip:1@a"));
    ASSERT_EQ(0, doc.set_int("/params/call/index", 3));
    ASSERT_EQ(0, doc.set_text("/params/app", "door"));
    EXPECT_STREQ(
        "<params>\n"
        "\t<call>\n"
        "\t\t<url>sip:1@a</url>\n"
        "\t\t<index>3</index>\n"
        "\t</call>\n"
        "\t<app>door</app>\n"
        "</params>\n",
        doc.text());
    // Writing again replaces the text: still a single child.
    ASSERT_EQ(0, doc.set_text("/params/call/url", "sip:2@b"));
    TiXmlNode* url = doc.find("/params/call/url");
    ASSERT_NE(nullptr, url);
    // FirstChild equal to LastChild proves the second set_text replaced the old text node instead
    // of adding another one.
    EXPECT_EQ(url->FirstChild(), url->LastChild());
    EXPECT_STREQ("sip:2@b", doc.get_text("/params/call/url"));
}

TEST(XmlDocWrite, RefusesWhatNamesNoElement) {
    xml_doc doc;
    EXPECT_EQ(-1, doc.set_text("///", "x"));
    EXPECT_EQ(-1, doc.set_text("", "x"));
    EXPECT_EQ(-1, doc.set_text(nullptr, "x"));
    EXPECT_EQ(-1, doc.set_text("/params/url", nullptr));
    EXPECT_EQ(-1, doc.set_int(nullptr, 1));
    // A path one character longer than XML_PATH_SIZE is refused rather than cut short.
    EXPECT_EQ(-1, doc.set_int(("/" + std::string(XML_PATH_SIZE, 'p')).c_str(), 1));
    // Refused writes leave nothing behind: the document still prints as an empty string.
    EXPECT_STREQ("", doc.text());
}

TEST(XmlDocWrite, OtherRootAddsSecondTopLevelElement) {
    xml_doc doc("<event><type>1</type></event>");
    // A first component that differs from the existing root is not an error. It adds a second
    // top-level element, printed after the first.
    ASSERT_EQ(0, doc.set_text("/params/url", "x"));
    EXPECT_STREQ("<event>\n\t<type>1</type>\n</event>\n<params>\n\t<url>x</url>\n</params>\n", doc.text());
}

TEST(XmlDocWrite, SetIntReplacesChildElements) {
    xml_doc doc(kMessage);
    // set_int on an element with child elements drops those children, leaving only the number.
    ASSERT_EQ(0, doc.set_int("/params/data", 5));
    EXPECT_EQ(nullptr, doc.find("/params/data/a"));
    EXPECT_EQ(nullptr, doc.find("/params/data/b"));
    EXPECT_EQ(5, doc.get_int("/params/data", 0));
}

TEST(XmlDocWrite, TextIsEscapedAndReadsBack) {
    const char* value = "a<b&c>\"d'";
    xml_doc doc;
    ASSERT_EQ(0, doc.set_text("/params/name", value));
    std::string printed = doc.text();
    // The raw "<b" must not appear in the printed text, which shows the value was escaped. Parsing
    // the text again must give back the original characters.
    EXPECT_EQ(std::string::npos, printed.find("a<b")) << printed;
    xml_doc back(printed.c_str());
    EXPECT_STREQ(value, back.get_text("/params/name"));
}

TEST(XmlDocWrite, RemoveAndClear) {
    xml_doc doc(kMessage);
    doc.remove("/params/url");
    EXPECT_EQ(nullptr, doc.get_text("/params/url"));
    EXPECT_STREQ("12ab", doc.get_text("/params/num"));
    // Removing a path that names no element, or a null path, changes nothing and does not fail.
    doc.remove("/params/nothing");
    doc.remove(nullptr);
    // Removing an element takes its children with it.
    doc.remove("/params/data");
    EXPECT_EQ(nullptr, doc.find("/params/data/a"));
    doc.clear();
    EXPECT_STREQ("", doc.text());
}

TEST(XmlDocPrint, NodeTextStartsAtDepthZero) {
    xml_doc doc("<params><call><url>x</url><empty/></call></params>");
    // node_text prints a subtree as if it stood at the top, so call has no indent. An empty
    // element prints as "<empty />".
    EXPECT_STREQ("<call>\n\t<url>x</url>\n\t<empty />\n</call>\n", doc.node_text(doc.find("/params/call")));
    EXPECT_EQ(nullptr, doc.node_text(nullptr));
}

TEST(XmlDocLoad, LoadReplacesTheDocument) {
    xml_doc doc("<a>1</a>");
    doc.load("<b>2</b>");
    EXPECT_EQ(nullptr, doc.get_text("/a"));
    EXPECT_STREQ("2", doc.get_text("/b"));
    EXPECT_EQ(nullptr, doc.load("<b>"));  // an error
    // Loading null empties the document, so the b read before is gone.
    doc.load(nullptr);
    EXPECT_EQ(nullptr, doc.get_text("/b"));
}

TEST(XmlDocFile, SaveThenLoadRoundTrip) {
    TempDir dir;
    std::string path = dir.file("sys.xml");
    xml_doc doc;
    doc.set_text("/sys/talk/server", "10.0.0.1");
    doc.set_int("/sys/talk/timeout", 300);
    ASSERT_TRUE(doc.save_file(path.c_str()));

    xml_doc back;
    ASSERT_TRUE(back.load_file(path.c_str()));
    EXPECT_STREQ("10.0.0.1", back.get_text("/sys/talk/server"));
    EXPECT_EQ(300, back.get_int("/sys/talk/timeout", 0));
    // Nothing but the file is left in the directory.
    EXPECT_EQ(1, std::distance(std::filesystem::directory_iterator(dir.path()), {}));

    // Saving again over it keeps its permissions.
    ASSERT_EQ(0, chmod(path.c_str(), 0600));
    // This save goes over an existing file. After the chmod, it must keep mode 0600 rather than
    // reset it.
    doc.set_int("/sys/talk/timeout", 60);
    ASSERT_TRUE(doc.save_file(path.c_str()));
    struct stat st;
    ASSERT_EQ(0, stat(path.c_str(), &st));
    // Only permission bits are compared; the file-type bits are masked off with 07777.
    EXPECT_EQ(0600u, st.st_mode & 07777);
    ASSERT_TRUE(back.load_file(path.c_str()));
    EXPECT_EQ(60, back.get_int("/sys/talk/timeout", 0));
}

TEST(XmlDocFile, MissingFileLeavesEmptyDocument) {
    TempDir dir;
    xml_doc doc(kMessage);
    // A failed load_file discards the earlier contents: the reads that follow see an empty
    // document.
    EXPECT_FALSE(doc.load_file(dir.file("nothing.xml").c_str()));
    EXPECT_EQ(nullptr, doc.get_text("/params/url"));
    EXPECT_EQ(9, doc.get_int("/params/num", 9));
}

TEST(XmlDocFile, SaveFailuresAreReportedAndKeepTheOldFile) {
    TempDir dir;
    xml_doc doc(kMessage);
    EXPECT_FALSE(doc.save_file(dir.file("no/such/dir/sys.xml").c_str()));
    // The target path names the directory itself, so the file cannot be created there.
    EXPECT_FALSE(doc.save_file(dir.path().c_str()));  // a directory is in the way
    EXPECT_FALSE(doc.save_file(nullptr));

    // A write that fails half-way (file size limit) must not leave a cut configuration.
    std::string path = dir.file("sys.xml");
    ASSERT_TRUE(write_file(path, "<a>1</a>"));
    // A 64-byte RLIMIT_FSIZE makes the write of kMessage stop partway. SIGXFSZ is ignored so the
    // process gets a write error instead of being ended by the signal.
    rlimit old;
    ASSERT_EQ(0, getrlimit(RLIMIT_FSIZE, &old));
    auto old_handler = signal(SIGXFSZ, SIG_IGN);
    rlimit small = old;
    small.rlim_cur = 64;
    ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &small));
    bool saved = doc.save_file(path.c_str());
    // The limit and the handler are restored before any check, so they do not stay in force for
    // the rest of the run.
    setrlimit(RLIMIT_FSIZE, &old);
    signal(SIGXFSZ, old_handler);
    EXPECT_FALSE(saved);
    // The old file keeps its old text and no temporary file is left in the directory.
    EXPECT_EQ("<a>1</a>", read_file(path));
    EXPECT_EQ(1, std::distance(std::filesystem::directory_iterator(dir.path()), {}));
}

// Four threads each own a document under its own root. Each writes and reads back 2000 numbers,
// and any value that differs counts as an error for that thread.
TEST(XmlDocThreads, PathWalksOfManyThreadsDoNotMix) {
    std::vector<std::thread> threads;
    // One counter per thread, so no two threads ever write the same element.
    std::vector<int> errors(4, 0);
    for (int t = 0; t < 4; t++) {
        threads.emplace_back([t, &errors] {
            xml_doc doc;
            std::string root = "/r" + std::to_string(t);
            for (int i = 0; i < 2000; i++) {
                doc.set_int((root + "/a/b").c_str(), i);
                if (doc.get_int((root + "/a/b").c_str(), -1) != i) errors[t]++;
            }
        });
    }
    for (auto& th : threads) th.join();
    // The counters are read only after every thread has joined.
    for (int e : errors) EXPECT_EQ(0, e);
}

}  // namespace
