#include "base/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

namespace {
// Opening a FIFO or a device for reading or writing may block or act on the device: only
// what was a regular file a moment before is opened, and without waiting.
constexpr int kNoWait = O_NONBLOCK | O_CLOEXEC | O_NOCTTY;

int refuse(int fd, int err) {
    if (fd >= 0) close(fd);
    errno = err;
    return -1;
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }
}  // namespace

int regular_file_open_read(const char* path, bool follow_link) {
    struct stat st {};
    if (!path || (follow_link ? stat(path, &st) : lstat(path, &st)) != 0) return -1;
    if (S_ISLNK(st.st_mode)) return refuse(-1, ELOOP);
    if (!S_ISREG(st.st_mode)) return refuse(-1, EINVAL);
    int fd = open(path, O_RDONLY | kNoWait | (follow_link ? 0 : O_NOFOLLOW));
    if (fd < 0) return -1;
    // Replaced in between: whatever it is now, it is not what was looked at.
    struct stat now {};
    if (fstat(fd, &now) != 0 || !S_ISREG(now.st_mode) || !same_file(now, st)) return refuse(fd, EINVAL);
    return fd;
}

int regular_file_create_at(int dirfd, const char* name, bool create, mode_t mode) {
    if (!name || !*name || strchr(name, '/')) return refuse(-1, EINVAL);
    struct stat before {};
    const bool existed = fstatat(dirfd, name, &before, AT_SYMLINK_NOFOLLOW) == 0;
    if (!existed && (errno != ENOENT || !create)) return -1;
    if (existed && S_ISLNK(before.st_mode)) return refuse(-1, ELOOP);
    // A FIFO or a device is not even opened.
    if (existed && !S_ISREG(before.st_mode)) return refuse(-1, EINVAL);
    // Not O_TRUNC: nothing is emptied before it is known to be the file looked at.
    int fd = openat(dirfd, name, O_WRONLY | O_NOFOLLOW | kNoWait | (create ? O_CREAT : 0), mode);
    if (fd < 0) return -1;
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (existed && !same_file(st, before))) return refuse(fd, EINVAL);
    // Another name of the same file may lie anywhere on the file system.
    if (st.st_nlink > 1) return refuse(fd, EMLINK);
    if (ftruncate(fd, 0) != 0) return refuse(fd, errno);
    return fd;
}

int regular_file_create(const char* path, mode_t mode) {
    if (!path) return refuse(-1, EINVAL);
    const char* slash = strrchr(path, '/');
    const std::string dir = !slash ? "." : slash == path ? "/" : std::string(path, size_t(slash - path));
    int dirfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirfd < 0) return -1;
    int fd = regular_file_create_at(dirfd, slash ? slash + 1 : path, true, mode);
    int err = errno;
    close(dirfd);
    errno = err;
    return fd;
}

int regular_file_read(int fd, size_t max, std::vector<unsigned char>* out) {
    struct stat st {};
    if (fstat(fd, &st) != 0) return -1;
    if (!S_ISREG(st.st_mode)) return refuse(-1, EINVAL);
    if (st.st_size < 0 || uint64_t(st.st_size) > max) return refuse(-1, EFBIG);
    // One byte more than the bound tells a file that grew past it.
    out->resize(size_t(st.st_size) + 1);
    size_t got = 0;
    for (;;) {
        if (got == out->size()) {
            if (got > max) break;
            out->resize(std::min(max + 1, out->size() * 2));
        }
        ssize_t n = read(fd, out->data() + got, out->size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) break;
        got += size_t(n);
    }
    if (got > max) {
        out->clear();
        return refuse(-1, EFBIG);
    }
    out->resize(got);
    return 0;
}
