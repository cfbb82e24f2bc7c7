/*
 * Checks mkdir_for_file, which creates the directories leading to a file path inside a temporary
 * directory. Each case lists directories that must exist afterwards and paths that must not;
 * further tests check the permissions and degenerate inputs.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "base/net_util.h"
#include "tests/harness/TestSupport.h"

namespace {

bool is_dir(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}
bool exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

TEST(MkdirForFile, CreatesDirectoriesUpToTheFileName) {
    struct Case {
        const char* rel;
        std::vector<const char*> dirs;     // must exist afterwards
        std::vector<const char*> missing;  // must not
    } cases[] = {
        {"rec/2024/call.avi", {"rec", "rec/2024"}, {"rec/2024/call.avi"}},
        {"a/b.d/c/file", {"a"}, {"a/b.d", "a/b.d/c"}},      // a dotted component ends it
        {"snap/last", {"snap", "snap/last"}, {}},           // no dot: a directory too
        {"x//y///z.jpg", {"x", "x/y"}, {"x/y/z.jpg"}},
    };
    // Each case gets its own TempDir, so directories left by one case cannot satisfy the next.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rel);
        orvik::test::TempDir dir;
        mkdir_for_file((dir.path() + "/" + c.rel).c_str());
        for (const char* d : c.dirs) EXPECT_TRUE(is_dir(dir.file(d))) << d;
        for (const char* m : c.missing) EXPECT_FALSE(exists(dir.file(m))) << m;
    }
}

TEST(MkdirForFile, NewDirectoriesAre0755AndOldOnesUntouched) {
    orvik::test::TempDir dir;
    // The existing directory gets mode 0700 so that any change to it would show. The umask is
    // cleared so the new directory's 0755 comes from mkdir_for_file alone.
    ASSERT_EQ(0, mkdir(dir.file("old").c_str(), 0700));
    mode_t old_mask = umask(0);
    mkdir_for_file(dir.file("old/new/file.txt").c_str());
    umask(old_mask);
    struct stat st;
    ASSERT_EQ(0, stat(dir.file("old/new").c_str(), &st));
    EXPECT_EQ(0755u, st.st_mode & 07777);
    ASSERT_EQ(0, stat(dir.file("old").c_str(), &st));
    EXPECT_EQ(0700u, st.st_mode & 07777);
}

TEST(MkdirForFile, OddPathsDoNothingHarmful) {
    // Null, empty and slash-only paths are only required not to crash; nothing is asserted about
    // them.
    mkdir_for_file(nullptr);
    mkdir_for_file("");
    mkdir_for_file("///");
    orvik::test::TempDir dir;
    std::string too_long = dir.path() + "/" + std::string(1100, 'd') + "/f.txt";
    mkdir_for_file(too_long.c_str());
    EXPECT_FALSE(exists(dir.path() + "/" + std::string(1100, 'd')));
}

}  // namespace
