#include "media/files/media_path.h"

#include <cstring>

namespace {
// The device keeps its sounds under /orvik, its recordings and uploads under /var, and a
// memory card under /mnt.
const char* const kRoots[] = {"/orvik/", "/var/", "/mnt/"};
constexpr size_t kMaxPath = 127;
}  // namespace

bool media_path_allowed(const char* path) {
    if (!path) return false;
    size_t len = strlen(path);
    if (len == 0 || len > kMaxPath) return false;
    bool rooted = false;
    for (const char* root : kRoots)
        if (strncmp(path, root, strlen(root)) == 0) rooted = true;
    if (!rooted) return false;
    // No step may climb out of the folder: look at every component between slashes.
    const char* p = path;
    while (*p) {
        while (*p == '/') ++p;
        const char* end = strchr(p, '/');
        size_t n = end ? size_t(end - p) : strlen(p);
        if (n == 2 && p[0] == '.' && p[1] == '.') return false;
        p += n;
    }
    return true;
}

bool media_path_folder(const char* name) {
    if (!name) return false;
    for (const char* root : kRoots) {
        const size_t n = strlen(root) - 2;
        if (strncmp(name, root + 1, n) == 0 && name[n] == 0) return true;
    }
    return false;
}
