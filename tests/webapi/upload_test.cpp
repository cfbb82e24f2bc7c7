// Storing uploads under the upload root: whole, sliced, refused names and write failures.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/harness/TestSupport.h"
#include "webapi/cgi.h"

namespace fs = std::filesystem;
using orvik::test::read_file;

namespace {

// The exact bodies of the two replies checked here: one for an accepted slice that is not the
// last, and one for any refusal.
const char kTrying[] = "{\"result\":\"100\", \"text\":\"Trying\"}";
const char kInternalError[] = "{\"result\":\"500\", \"text\":\"Internal Error\"}";

class Upload : public ::testing::Test {
protected:
    // Each test gets an empty var directory of its own and points the upload root at it. root is a
    // member, so the pointer stays valid for the whole test.
    void SetUp() override {
        root = top.file("var");
        fs::create_directory(root);
        cgi_upload_root = root.c_str();
    }
    void TearDown() override {
        cgi_free();
        // Restores the default, so the global no longer points into this fixture's string once the
        // fixture is gone.
        cgi_upload_root = "/var";
    }

    // Parts of the request: name, file name (empty for a field), content. As a real client
    // does, the boundary is one that no content holds; the decoded parts are checked against
    // what was sent, so a refusal below can only come from the names and directories.
    void parts(const std::vector<std::vector<std::string>>& list) {
        // Parts from an earlier decode would stay in cgi_parts, so they are freed first.
        cgi_free();
        std::string boundary = "----orvik-upload-7d1f3a9c";
        // Reports whether any name, file name or content holds the boundary. While one does, an x
        // is appended, so ...9c becomes ...9cx, and the check runs again.
        auto in_content = [&] {
            for (const auto& p : list)
                for (const std::string& text : p)
                    if (text.find(boundary) != std::string::npos) return true;
            return false;
        };
        while (in_content()) boundary += "x";
        std::string body;
        for (const auto& p : list) {
            body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + p[0] + "\"";
            if (!p[1].empty()) body += "; filename=\"" + p[1] + "\"";
            body += "\r\n\r\n" + p[2] + "\r\n";
        }
        body += "--" + boundary + "--\r\n";
        cgi_decode_multipart(("multipart/form-data; boundary=" + boundary).c_str(), body.data(), body.size());
        // Each sent part, given as name, file name and content, must come back with the same name,
        // file name and bytes.
        ASSERT_EQ(cgi_parts.size(), list.size());
        for (size_t i = 0; i < list.size(); ++i) {
            EXPECT_STREQ(cgi_parts[i].name, list[i][0].c_str());
            EXPECT_STREQ(cgi_parts[i].filename, list[i][1].c_str());
            EXPECT_EQ(std::string(cgi_parts[i].data, cgi_parts[i].length), list[i][2]);
        }
    }

    // Runs the upload and returns what it printed.
    std::string save(int* rc, int size = 128) {
        std::vector<char> buf(size, 'X');
        testing::internal::CaptureStdout();
        *rc = cgi_save_upload(buf.data(), size);
        fflush(stdout);
        // As the tests use them, 1 means the file is complete and buf holds its path. 0 means a
        // slice was taken and more are awaited. -1 means the upload was refused. size is the room
        // given for the path.
        path = *rc == 1 ? buf.data() : "";
        return testing::internal::GetCapturedStdout();
    }

    std::vector<std::string> listing(const std::string& dir) const {
        std::vector<std::string> names;
        // directory_iterator lists hidden names too, so any leftover entry shows up in the sorted
        // list.
        for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }

    orvik::test::TempDir top;
    std::string root;
    std::string path;
};

TEST_F(Upload, WholeFileIsStoredUnderRoot) {
    const std::string content("\x00\x01\x02zz", 5);
    parts({{"file", "a.bin", content}});
    int rc = 0;
    EXPECT_EQ(save(&rc), "");
    EXPECT_EQ(rc, 1);
    // A whole file goes straight under the root with its client name, its bytes are intact, and
    // nothing else remains there.
    EXPECT_EQ(path, root + "/a.bin");
    EXPECT_EQ(read_file(root + "/a.bin"), content);
    EXPECT_EQ(listing(root), std::vector<std::string>{"a.bin"});
}

TEST_F(Upload, WholeFileReplacesOlderOne) {
    orvik::test::write_file(root + "/a.bin", "much longer old content");
    parts({{"file", "a.bin", "new"}});
    int rc = 0;
    save(&rc);
    EXPECT_EQ(rc, 1);
    // The older, longer content is replaced completely, not overwritten only in part.
    EXPECT_EQ(read_file(root + "/a.bin"), "new");
}

TEST_F(Upload, SlicesInOrderBuildTheFile) {
    const char* slices[] = {"one-", "two-", "three"};
    for (int cur = 1; cur <= 3; ++cur) {
        // Each slice is a separate request that names the total, its own number counting from 1,
        // and the same file name.
        parts({{"all_slice", "", "3"}, {"cur_slice", "", std::to_string(cur)}, {"file", "s.txt", slices[cur - 1]}});
        int rc = 0;
        std::string out = save(&rc);
        if (cur < 3) {
            EXPECT_EQ(rc, 0);
            EXPECT_EQ(out, std::string("Status: 200\r\nCache-Control: no-cache,no-store\r\nConnection: Keep-Alive\r\n"
                                       "Content-Type: application/json; charset=utf-8\r\n\r\n") + kTrying);
            // Not visible under its name before the last slice.
            EXPECT_FALSE(fs::exists(root + "/s.txt"));
        } else {
            EXPECT_EQ(rc, 1);
            EXPECT_EQ(out, "");
            EXPECT_EQ(path, root + "/s.txt");
        }
    }
    // The slices are joined in order, and no per-slice file stays behind.
    EXPECT_EQ(read_file(root + "/s.txt"), "one-two-three");
    EXPECT_EQ(listing(root), std::vector<std::string>{"s.txt"});
}

TEST_F(Upload, SliceOutOfOrderIsRefused) {
    // Each row is refused for one of these reasons: a slice that skips ahead, repeats, changes the
    // total, exceeds the total or is numbered 0, a missing slice number, or a total of 0.
    const struct {
        const char* what;
        std::vector<const char*> sent;  // cur_slice values sent before, all accepted
        const char* cur;
        const char* all;
    } cases[] = {
        {"second without first", {}, "2", "3"},
        {"third after first", {"1"}, "3", "3"},
        {"second twice", {"1", "2"}, "2", "3"},
        {"count changed", {"1"}, "2", "4"},
        {"beyond the count", {}, "4", "3"},
        {"slice zero", {}, "0", "3"},
        {"no current slice", {}, nullptr, "3"},
        {"count zero", {}, "1", "0"},
    };
    for (const auto& c : cases) {
        // Each row starts from an empty root, hidden entries included, so slices accepted in
        // earlier rows cannot count.
        for (const auto& e : fs::directory_iterator(root)) fs::remove_all(e.path());
        // The earlier slices of a row are sent first, and each of them must be taken with 0.
        for (const char* cur : c.sent) {
            parts({{"all_slice", "", "3"}, {"cur_slice", "", cur}, {"file", "s.txt", "x"}});
            int rc = 0;
            save(&rc);
            ASSERT_EQ(rc, 0) << c.what;
        }
        if (c.cur)
            parts({{"all_slice", "", c.all}, {"cur_slice", "", c.cur}, {"file", "s.txt", "y"}});
        else
            parts({{"all_slice", "", c.all}, {"file", "s.txt", "y"}});
        int rc = 0;
        std::string out = save(&rc);
        // The refusal prints status 500 and ends with the Internal Error body, and the target file
        // never appears.
        EXPECT_EQ(rc, -1) << c.what;
        EXPECT_NE(out.find("Status: 500\r\n"), std::string::npos) << c.what;
        EXPECT_EQ(out.substr(out.size() - strlen(kInternalError)), kInternalError) << c.what;
        EXPECT_FALSE(fs::exists(root + "/s.txt")) << c.what;
    }
}

TEST_F(Upload, ClientPathsKeepOnlyTheLastComponent) {
    const struct {
        const char* filename;
        const char* stored;
    } cases[] = {
        {"../../escape.txt", "escape.txt"},
        {"C:\\Users\\me\\photo.jpg", "photo.jpg"},
        {"/etc/passwd", "passwd"},
    };
    // Both slash and backslash separate components, so each client path is cut down to its last
    // part.
    for (const auto& c : cases) {
        parts({{"file", c.filename, "data"}});
        int rc = 0;
        save(&rc);
        EXPECT_EQ(rc, 1) << c.filename;
        EXPECT_EQ(path, root + "/" + c.stored) << c.filename;
        EXPECT_EQ(read_file(root + "/" + c.stored), "data") << c.filename;
    }
    // Only var exists in the temporary directory, so nothing was written beside the root or above
    // it.
    EXPECT_EQ(listing(top.path()), std::vector<std::string>{"var"});
}

TEST_F(Upload, UnsafeNamesAndDirectoriesAreRefused) {
    // Every directory named below exists, so each row is refused for the rule it names and
    // not because the directory is missing.
    fs::create_directory(root + "/sub");
    fs::create_directory(root + "/.cache");
    fs::create_directory(root + "2");
    fs::create_directory(top.file("outside"));
    fs::create_directory_symlink(top.file("outside"), root + "/link");
    // Refused file names: empty, dot, dot dot, ending in a slash, starting with a dot, or holding
    // a control character. Refused directories: outside the root, only sharing its prefix,
    // climbing out with .., passing through a link, missing, or hidden.
    const struct {
        const char* what;
        std::string dir;  // empty: no "dir" part
        std::string filename;
    } cases[] = {
        {"empty file name", "", ""},
        {"dot", "", "."},
        {"dot dot", "", ".."},
        {"trailing slash", "", "dir/"},
        {"hidden", "", ".profile"},
        {"control character", "", "a\x01.txt"},
        {"escape", "", "a\x1b.txt"},
        {"absolute dir elsewhere", top.file("outside"), "a.txt"},
        {"dir sharing the root's prefix", root + "2", "a.txt"},
        {"dir going up", "sub/../..", "a.txt"},
        {"dir going up from the root", root + "/../outside", "a.txt"},
        {"dir through a link", "link", "a.txt"},
        {"dir that does not exist", "missing", "a.txt"},
        {"hidden dir", ".cache", "a.txt"},
    };
    for (const auto& c : cases) {
        if (c.dir.empty())
            parts({{"file", c.filename, "data"}});
        else
            parts({{"dir", "", c.dir}, {"file", c.filename, "data"}});
        int rc = 0;
        std::string out = save(&rc);
        EXPECT_EQ(rc, -1) << c.what;
        EXPECT_NE(out.find(kInternalError), std::string::npos) << c.what;
    }
    // After all the refusals, none of the directories got a file, and the root holds only what the
    // test itself made.
    EXPECT_TRUE(fs::is_empty(top.file("outside")));
    EXPECT_TRUE(fs::is_empty(root + "2"));
    EXPECT_EQ(listing(root), (std::vector<std::string>{".cache", "link", "sub"}));
    EXPECT_TRUE(fs::is_empty(root + "/sub"));
    EXPECT_TRUE(fs::is_empty(root + "/.cache"));
}

TEST_F(Upload, DirectoriesUnderRootAreAccepted) {
    fs::create_directories(root + "/sub/deep");
    const struct {
        std::string dir;
        std::string where;
    } cases[] = {
        {root, root},
        {root + "/", root},
        {root + "/sub", root + "/sub"},
        {"sub/deep", root + "/sub/deep"},
        {"sub//deep/", root + "/sub/deep"},
    };
    // Absolute and relative directories, with trailing or doubled slashes, all land in the
    // expected directory. Each file's content is its dir text, so the file of each row can be told
    // apart.
    for (const auto& c : cases) {
        parts({{"dir", "", c.dir}, {"file", "f.txt", c.dir}});
        int rc = 0;
        save(&rc);
        EXPECT_EQ(rc, 1) << c.dir;
        EXPECT_EQ(path, c.where + "/f.txt") << c.dir;
        EXPECT_EQ(read_file(c.where + "/f.txt"), c.dir);
    }
}

TEST_F(Upload, LinkAtTheTargetNameIsReplacedNotFollowed) {
    orvik::test::write_file(top.file("victim"), "keep");
    fs::create_symlink(top.file("victim"), root + "/a.txt");
    // A link planted at the target name is replaced by a regular file, and the file the link
    // pointed to keeps its content.
    parts({{"file", "a.txt", "new"}});
    int rc = 0;
    save(&rc);
    EXPECT_EQ(rc, 1);
    EXPECT_EQ(read_file(top.file("victim")), "keep");
    EXPECT_FALSE(fs::is_symlink(root + "/a.txt"));
    EXPECT_EQ(read_file(root + "/a.txt"), "new");
}

TEST_F(Upload, PathThatDoesNotFitIsRefused) {
    const std::string name(120, 'n');
    parts({{"file", name, "data"}});
    int rc = 0;
    // The root, a slash and a 120-character name need more than the 64 bytes given, so the path is
    // refused before any file is made.
    std::string out = save(&rc, 64);
    EXPECT_EQ(rc, -1);
    EXPECT_NE(out.find(kInternalError), std::string::npos);
    EXPECT_TRUE(fs::is_empty(root));
}

TEST_F(Upload, MissingOrEmptyFileIsAnError) {
    // Three requests are refused: an empty file, a request with no part named file, and an empty
    // slice. None of them leaves anything in the root.
    const std::vector<std::vector<std::vector<std::string>>> requests = {
        {{"file", "a.txt", ""}},
        {{"other", "a.txt", "x"}},
        {{"all_slice", "", "2"}, {"cur_slice", "", "1"}, {"file", "a.txt", ""}},
    };
    for (const auto& r : requests) {
        parts(r);
        int rc = 0;
        std::string out = save(&rc);
        EXPECT_EQ(rc, -1);
        EXPECT_NE(out.find(kInternalError), std::string::npos);
    }
    EXPECT_TRUE(fs::is_empty(root));
}

// A write that fails half-way (here: the file size limit) must not leave a file that looks
// complete, and a failed slice must be sendable again.
class UploadWriteFailure : public Upload {
protected:
    // Lowers the soft file size limit of this process. SIGXFSZ is ignored, so writing past the
    // limit makes the write fail with an error instead of ending the test process. The old limit
    // is saved for TearDown.
    void limit(rlim_t bytes) {
        getrlimit(RLIMIT_FSIZE, &saved);
        signal(SIGXFSZ, SIG_IGN);
        rlimit l = saved;
        l.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &l);
    }
    void TearDown() override {
        setrlimit(RLIMIT_FSIZE, &saved);
        signal(SIGXFSZ, SIG_DFL);
        Upload::TearDown();
    }
    rlimit saved{};
};

TEST_F(UploadWriteFailure, WholeUploadFailsWithoutFinalFile) {
    orvik::test::write_file(root + "/a.bin", "old");
    // The 10-byte content cannot be written under a 4-byte limit. The older file keeps its
    // content, and no other entry stays behind.
    limit(4);
    parts({{"file", "a.bin", "0123456789"}});
    int rc = 0;
    save(&rc);  // what it prints is lost too: the capture file has the same limit
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(read_file(root + "/a.bin"), "old");
    EXPECT_EQ(listing(root), std::vector<std::string>{"a.bin"});
}

TEST_F(UploadWriteFailure, FailedSliceCanBeSentAgain) {
    parts({{"all_slice", "", "2"}, {"cur_slice", "", "1"}, {"file", "s.bin", "abc"}});
    int rc = 0;
    save(&rc);
    ASSERT_EQ(rc, 0);
    // The first slice of 3 bytes is stored. Under a 5-byte limit, the second slice would bring the
    // file to 8 bytes, so it fails, and the name still does not exist.
    limit(5);
    parts({{"all_slice", "", "2"}, {"cur_slice", "", "2"}, {"file", "s.bin", "defgh"}});
    save(&rc);
    EXPECT_EQ(rc, -1);
    EXPECT_FALSE(fs::exists(root + "/s.bin"));
    // The limit is lifted and the same decoded parts are saved again without calling parts(),
    // because cgi_parts still holds them. The retried slice completes the file.
    setrlimit(RLIMIT_FSIZE, &saved);
    save(&rc);
    EXPECT_EQ(rc, 1);
    EXPECT_EQ(read_file(root + "/s.bin"), "abcdefgh");
}

}  // namespace
