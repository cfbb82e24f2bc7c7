#include "media/files/media_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string>
#include <vector>

#include "base/regular_file.h"
#include "media/files/media_path.h"

extern "C" {
#include <libavformat/avio.h>
#include <libavutil/error.h>
#include <libavutil/mem.h>
}

namespace {
// As many links as the kernel follows in one path.
constexpr int kMaxLinks = 40;

int refuse(int err) {
    errno = err;
    return -1;
}

// The components of path from "/", without empty and "." ones, each ".." taking back the one
// before it. The walk below only ever stands in real folders, so this is where the kernel
// would go.
std::vector<std::string> components(const std::string& path) {
    std::vector<std::string> out;
    for (size_t at = 0; at <= path.size();) {
        size_t end = path.find('/', at);
        if (end == std::string::npos) end = path.size();
        std::string part = path.substr(at, end - at);
        if (part == "..") {
            if (!out.empty()) out.pop_back();
        } else if (!part.empty() && part != ".") {
            out.push_back(std::move(part));
        }
        at = end + 1;
    }
    return out;
}

// A folder descriptor that closes itself.
class Dir {
public:
    explicit Dir(int fd = -1) : m_fd(fd) {}
    ~Dir() { reset(); }
    Dir(const Dir&) = delete;
    Dir& operator=(const Dir&) = delete;
    void reset(int fd = -1) {
        if (m_fd >= 0) close(m_fd);
        m_fd = fd;
    }
    int fd() const { return m_fd; }

private:
    int m_fd;
};

// The text of the link `name` in dir, or false when it is not a link.
bool read_link(int dir, const std::string& name, std::string* target) {
    char buf[PATH_MAX];
    ssize_t n = readlinkat(dir, name.c_str(), buf, sizeof buf);
    if (n <= 0 || size_t(n) >= sizeof buf) return false;
    target->assign(buf, size_t(n));
    return true;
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

}  // namespace

int media_file_create(const char* path, std::string* resolved) {
    if (!path) return refuse(EINVAL);
    std::vector<std::string> parts = components(path);
    // Leading parts a link named: they must be there, nothing is made for them.
    size_t named = 0;
    bool file_linked = false;
    for (int links = 0;;) {
        // The path is walked from its media folder one folder at a time, never through a link
        // it has not looked at, so no folder swapped on the way can lead it out.
        if (parts.size() < 2 || !media_path_folder(parts[0].c_str())) return refuse(EXDEV);
        // The media folder itself may be a link (a device's /var often is).
        std::string walked = "/" + parts[0];
        Dir dir(open(walked.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (dir.fd() < 0) return -1;
        size_t i = 1;
        std::string link;
        for (; i + 1 < parts.size(); ++i) {
            const std::string& name = parts[i];
            constexpr int kFolder = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
            int next = openat(dir.fd(), name.c_str(), kFolder);
            if (next < 0 && errno == ENOENT && i >= named) {
                // As the device has always made them: a name with a '.' is a file's, never a folder's.
                if (name.find('.') != std::string::npos) return refuse(ENOENT);
                if (mkdirat(dir.fd(), name.c_str(), 0755) != 0 && errno != EEXIST) return -1;
                next = openat(dir.fd(), name.c_str(), kFolder);
            }
            if (next < 0) {
                const int err = errno;
                if (read_link(dir.fd(), name, &link)) break;
                return refuse(err);
            }
            dir.reset(next);
            walked += "/" + name;
        }
        int fd = -1;
        if (i + 1 == parts.size()) {
            // A link the path leads through names a file that is there: it is never made.
            fd = regular_file_create_at(dir.fd(), parts[i].c_str(), !file_linked && i >= named);
            if (fd >= 0) {
                if (resolved) *resolved = walked + "/" + parts[i];
                return fd;
            }
            const int err = errno;
            if (err != ELOOP || !read_link(dir.fd(), parts[i], &link)) return refuse(err);
            file_linked = true;
        }
        // Followed by hand: the walk starts again at the media folder the link leads to.
        if (++links > kMaxLinks) return refuse(ELOOP);
        std::vector<std::string> to = components(link[0] == '/' ? link : walked + "/" + link);
        named = to.size();
        to.insert(to.end(), parts.begin() + long(i) + 1, parts.end());
        parts = std::move(to);
    }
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
