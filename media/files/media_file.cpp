#include "media/files/media_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "media/files/media_path.h"

extern "C" {
#include <libavformat/avio.h>
#include <libavutil/error.h>
#include <libavutil/mem.h>
}

namespace {
// Opening a FIFO or a device for reading or writing may block or act on the device: only
// what was a regular file a moment before is opened, and without waiting.
constexpr int kNoWait = O_NONBLOCK | O_CLOEXEC | O_NOCTTY;

int refuse(int fd, int err) {
    if (fd >= 0) close(fd);
    errno = err;
    return -1;
}

bool same_regular_file(int fd, const struct stat& before) {
    struct stat st {};
    return fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_dev == before.st_dev && st.st_ino == before.st_ino;
}

constexpr int kIoBufferBytes = 32768;

int read_fd(void* opaque, uint8_t* buf, int size) {
    ssize_t n;
    do n = read(*static_cast<int*>(opaque), buf, size_t(size));
    while (n < 0 && errno == EINTR);
    return n > 0 ? int(n) : n == 0 ? AVERROR_EOF : AVERROR(errno);
}

int write_fd(void* opaque, uint8_t* buf, int size) {
    const int fd = *static_cast<int*>(opaque);
    for (int done = 0; done < size;) {
        ssize_t n = write(fd, buf + done, size_t(size - done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return AVERROR(n < 0 ? errno : EIO);
        done += int(n);
    }
    return size;
}

int64_t seek_fd(void* opaque, int64_t offset, int whence) {
    const int fd = *static_cast<int*>(opaque);
    if (whence & AVSEEK_SIZE) {
        struct stat st {};
        return fstat(fd, &st) == 0 ? int64_t(st.st_size) : AVERROR(errno);
    }
    off_t at = lseek(fd, off_t(offset), whence & ~AVSEEK_FORCE);
    return at < 0 ? AVERROR(errno) : int64_t(at);
}

std::string real_path(const std::string& path) {
    char buf[PATH_MAX];
    return realpath(path.c_str(), buf) ? std::string(buf) : std::string();
}
}  // namespace

int media_file_open_read(const char* path) {
    struct stat st {};
    if (!path || stat(path, &st) != 0) return -1;
    if (!S_ISREG(st.st_mode)) return refuse(-1, EINVAL);
    int fd = open(path, O_RDONLY | kNoWait);
    if (fd < 0) return -1;
    // Replaced in between: whatever it is now, it is not what was looked at.
    if (!same_regular_file(fd, st)) return refuse(fd, EINVAL);
    return fd;
}

int media_file_create(const char* path, std::string* resolved) {
    std::string dir(path);
    size_t slash = dir.rfind('/');
    if (slash == std::string::npos || slash + 1 == dir.size()) return refuse(-1, EINVAL);
    const std::string name = dir.substr(slash + 1);
    dir.erase(slash);
    // The deepest folder of the path that exists, links resolved, must be a media folder;
    // what is missing below it is made there.
    std::vector<std::string> missing;
    std::string real;
    for (;;) {
        real = real_path(dir.empty() ? "/" : dir);
        if (!real.empty()) break;
        if (errno != ENOENT || dir.empty()) return -1;
        slash = dir.rfind('/');
        missing.push_back(dir.substr(slash + 1));
        dir.erase(slash);
    }
    if (!media_path_real_inside((real + "/").c_str())) return refuse(-1, EXDEV);
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        if (it->empty() || *it == ".") continue;
        // As the device has always made them: a name with a '.' is a file's, never a folder's.
        if (it->find('.') != std::string::npos) return refuse(-1, ENOENT);
        real += "/" + *it;
        if (mkdir(real.c_str(), 0755) != 0 && errno != EEXIST) return -1;
    }
    std::string file = real + "/" + name;
    struct stat st {};
    if (lstat(file.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        // A link to a file in the media folders is written there; one that leads out is not.
        file = real_path(file);
        if (file.empty() || !media_path_real_inside(file.c_str())) return refuse(-1, EXDEV);
    }
    int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | kNoWait, 0644);
    if (fd < 0) return -1;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return refuse(fd, EINVAL);
    if (ftruncate(fd, 0) != 0) return refuse(fd, errno);
    if (resolved) *resolved = file;
    return fd;
}

AVIOContext* media_file_avio(int* fd, bool writing) {
    auto* buf = static_cast<uint8_t*>(av_malloc(kIoBufferBytes));
    if (!buf) return nullptr;
    AVIOContext* io = writing ? avio_alloc_context(buf, kIoBufferBytes, 1, fd, nullptr, write_fd, seek_fd)
                              : avio_alloc_context(buf, kIoBufferBytes, 0, fd, read_fd, nullptr, seek_fd);
    if (!io) av_free(buf);
    return io;
}

void media_file_avio_free(AVIOContext** io) {
    if (!*io) return;
    if ((*io)->write_flag) avio_flush(*io);
    av_freep(&(*io)->buffer);
    avio_context_free(io);
}
