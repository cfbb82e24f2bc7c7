// What the checked open makes of each kind of file another process may put at a name.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "base/regular_file.h"
#include "tests/harness/TestSupport.h"

namespace {

using orvik::test::read_file;
using orvik::test::TempDir;
using orvik::test::write_file;

struct Planted {
    const char* name;
    int read_err;    // of regular_file_open_read, following links (0: opened)
    int nofollow_err;  // not following them
    int create_err;  // of regular_file_create (0: written)
};

// At each name: a file, a link to one, a FIFO, a device link, a folder, a second name of an
// outside file, nothing.
TEST(RegularFile, EachKindOfFileIsOpenedOrRefusedAtOnce) {
    TempDir dir, outside;
    ASSERT_TRUE(write_file(outside.file("victim"), "keep"));
    ASSERT_TRUE(write_file(dir.file("plain"), "plain"));
    ASSERT_EQ(0, symlink(outside.file("victim").c_str(), dir.file("link").c_str()));
    ASSERT_EQ(0, mkfifo(dir.file("fifo").c_str(), 0644));
    ASSERT_EQ(0, symlink("/dev/zero", dir.file("zero").c_str()));
    ASSERT_EQ(0, mkdir(dir.file("folder").c_str(), 0755));
    ASSERT_EQ(0, link(outside.file("victim").c_str(), dir.file("hard").c_str()));
    const Planted cases[] = {
        {"plain", 0, 0, 0},
        {"link", 0, ELOOP, ELOOP},
        {"fifo", EINVAL, EINVAL, EINVAL},
        {"zero", EINVAL, ELOOP, ELOOP},
        {"folder", EINVAL, EINVAL, EINVAL},
        {"hard", 0, 0, EMLINK},
        {"missing", ENOENT, ENOENT, 0},
    };
    for (const Planted& c : cases) {
        const std::string path = dir.file(c.name);
        for (bool follow : {true, false}) {
            errno = 0;
            int fd = regular_file_open_read(path.c_str(), follow);
            const int want = follow ? c.read_err : c.nofollow_err;
            EXPECT_EQ(want == 0, fd >= 0) << c.name << (follow ? "" : " nofollow");
            if (fd >= 0) close(fd);
            else EXPECT_EQ(want, errno) << c.name << (follow ? "" : " nofollow");
        }
        errno = 0;
        int fd = regular_file_create(path.c_str());
        EXPECT_EQ(c.create_err == 0, fd >= 0) << c.name;
        if (fd >= 0) {
            EXPECT_EQ(3, write(fd, "new", 3));
            close(fd);
            EXPECT_EQ("new", read_file(path)) << c.name << ": emptied, then written";
        } else {
            EXPECT_EQ(c.create_err, errno) << c.name;
        }
    }
    EXPECT_EQ("keep", read_file(outside.file("victim")));
    int dirfd = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(dirfd, 0);
    errno = 0;
    EXPECT_EQ(-1, regular_file_create_at(dirfd, "absent", false)) << "not made when not asked to";
    EXPECT_EQ(ENOENT, errno);
    EXPECT_EQ(-1, regular_file_create_at(dirfd, "folder/x", true)) << "a name, not a path";
    close(dirfd);
}

// The bound: a file of it is read whole, one byte more is not read at all, nor a sparse file of
// 50 GB (which would not fit in memory).
TEST(RegularFile, ReadStopsAtTheBound) {
    TempDir dir;
    const size_t bound = 4096;
    struct Case {
        const char* name;
        long long size;
        bool read;
    } cases[] = {{"empty", 0, true}, {"at_bound", 4096, true}, {"one_more", 4097, false},
                 {"sparse", 50LL << 30, false}};
    for (const Case& c : cases) {
        const std::string path = dir.file(c.name);
        int fd = open(path.c_str(), O_RDWR | O_CREAT, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(0, ftruncate(fd, off_t(c.size))) << c.name;
        close(fd);
        fd = regular_file_open_read(path.c_str());
        ASSERT_GE(fd, 0) << c.name;
        std::vector<unsigned char> data;
        errno = 0;
        EXPECT_EQ(c.read ? 0 : -1, regular_file_read(fd, bound, &data)) << c.name;
        if (c.read) EXPECT_EQ(size_t(c.size), data.size()) << c.name;
        else EXPECT_EQ(EFBIG, errno) << c.name;
        close(fd);
    }
}

}  // namespace
