#include "webapi/cgi.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

cgi_part_list cgi_parts;
bool cgi_multipart = false;
char* cgi_json_body = nullptr;
int cgi_body_status = 0;
const char* cgi_body_message = "";
const char* cgi_upload_root = "/var";

static char cgi_user[128];

cgi_part_list::~cgi_part_list() {
    for (cgi_part& p : *this) free(p.data);
    clear();
}

int cgi_method() {
    const char* m = getenv("REQUEST_METHOD");
    if (!m) return -1;
    if (strcmp(m, "GET") == 0 || strcmp(m, "HEAD") == 0) return 0;
    if (strcmp(m, "POST") == 0) return 1;
    if (strcmp(m, "PUT") == 0) return 2;
    if (strcmp(m, "DELETE") == 0) return 3;
    return -1;
}

unsigned char cgi_hex_byte(const char* two) {
    int v[2];
    for (int i = 0; i < 2; ++i) {
        unsigned char c = static_cast<unsigned char>(two[i]);
        v[i] = c < 'A' ? c - '0' : (c & ~0x20) - 55;
    }
    return static_cast<unsigned char>((16 * v[0] + v[1]) & 0xff);
}

void cgi_url_decode(char* text) {
    char* out = text;
    const char* in = text;
    while (*in) {
        if (*in == '%' && in[1] && in[2]) {
            *out++ = static_cast<char>(cgi_hex_byte(in + 1));
            in += 3;
        } else {
            *out++ = *in++;
        }
    }
    *out = '\0';
}

const char* cgi_find(const char* text, int n, const char* pattern) {
    size_t plen = strlen(pattern);
    if (!text || n <= 0 || plen == 0 || plen > static_cast<size_t>(n)) return nullptr;
    const char* last = text + (n - plen);
    for (const char* p = text; p <= last; ++p) {
        p = static_cast<const char*>(memchr(p, pattern[0], last - p + 1));
        if (!p) return nullptr;
        if (memcmp(p, pattern, plen) == 0) return p;
    }
    return nullptr;
}

static void insert_decoded(cgi_map& out, std::string key, std::string value) {
    cgi_url_decode(&key[0]);
    cgi_url_decode(&value[0]);
    // Decoding shortens in place; the strings keep their old length until cut here.
    key.resize(strlen(key.c_str()));
    value.resize(strlen(value.c_str()));
    out.emplace(std::move(key), std::move(value));
}

// Splits at '&' with empty pairs dropped, after '+' became a space.
template <typename Fn>
static void for_each_pair(std::string text, Fn fn) {
    for (char& c : text)
        if (c == '+') c = ' ';
    size_t pos = 0;
    while (pos <= text.size()) {
        size_t amp = text.find('&', pos);
        if (amp == std::string::npos) amp = text.size();
        if (amp > pos) fn(text.substr(pos, amp - pos));
        pos = amp + 1;
    }
}

void cgi_decode_query(const char* query, cgi_map& out) {
    for_each_pair(query, [&](const std::string& pair) {
        size_t eq = pair.find('=');
        // Key of 1..31 characters directly followed by '=' and a non-empty value.
        if (eq == std::string::npos || eq == 0 || eq > CGI_KEY_SIZE - 1) return;
        std::string value = pair.substr(eq + 1, CGI_VALUE_SIZE - 1);
        if (value.empty()) return;
        insert_decoded(out, pair.substr(0, eq), value);
    });
}

void cgi_decode_form(char* body, cgi_map& out) {
    for_each_pair(body, [&](const std::string& pair) {
        size_t eq = pair.find('=');
        size_t key_len = eq == std::string::npos ? pair.size() : eq;
        if (key_len == 0) return;
        std::string key = pair.substr(0, std::min<size_t>(key_len, CGI_KEY_SIZE - 1));
        std::string value;
        // A key cut at 31 characters is not followed by '=', so it gets no value.
        if (eq != std::string::npos && eq <= CGI_KEY_SIZE - 1) {
            size_t end = pair.find('\n', eq + 1);
            if (end == std::string::npos) end = pair.size();
            value = pair.substr(eq + 1, std::min<size_t>(end - eq - 1, CGI_VALUE_SIZE - 1));
        }
        insert_decoded(out, key, value);
    });
}

static void copy_field(char* dst, size_t size, const char* from, const char* to) {
    size_t n = std::min<size_t>(to - from, size - 1);
    memset(dst, 0, size);
    memcpy(dst, from, n);
}

// One part between s (just past its boundary) and end (where the next delimiter's CR LF
// "--" starts). The name and file name are looked for in the header only, so content that
// happens to look like a header cannot turn a field into a file.
static void add_part(const char* s, const char* end) {
    const char* hdr_end = cgi_find(s, static_cast<int>(end - s), "\r\n\r\n");
    if (!hdr_end) return;
    int hdr_len = static_cast<int>(hdr_end - s);
    const char* content = hdr_end + 4;
    if (content > end) return;

    const char* name = cgi_find(s, hdr_len, " name=\"");
    if (!name) return;
    name += 7;
    const char* name_end = static_cast<const char*>(memchr(name, '"', hdr_end - name));
    if (!name_end) return;

    cgi_part part;
    copy_field(part.name, sizeof part.name, name, name_end);
    memset(part.filename, 0, sizeof part.filename);
    const char* file = cgi_find(s, hdr_len, " filename=\"");
    if (file) {
        file += 11;
        const char* file_end = static_cast<const char*>(memchr(file, '"', hdr_end - file));
        if (!file_end) return;
        copy_field(part.filename, sizeof part.filename, file, file_end);
    }
    part.length = static_cast<int>(end - content);
    part.data = static_cast<char*>(malloc(part.length + 1));
    if (!part.data) return;
    memcpy(part.data, content, part.length);
    part.data[part.length] = '\0';
    cgi_parts.push_back(part);
}

void cgi_decode_multipart(const char* content_type, const char* body, int length) {
    cgi_multipart = true;
    const char* b = strstr(content_type, "boundary=");
    if (!b) return;
    b += 9;
    // A boundary that does not fit the buffer would be cut and match the wrong text.
    if (*b == '\0' || strlen(b) >= CGI_BOUNDARY_SIZE) return;
    char boundary[CGI_BOUNDARY_SIZE];
    snprintf(boundary, sizeof boundary, "%s", b);
    size_t blen = strlen(boundary);

    const char* end = body + length;
    const char* p = body;
    while (p < end) {
        const char* at = cgi_find(p, static_cast<int>(end - p), boundary);
        if (!at) break;
        const char* s = at + blen;
        const char* next = cgi_find(s, static_cast<int>(end - s), boundary);
        p = next ? next : end;
        if (s + 4 < p) add_part(s, p - 4);
    }
}

int cgi_decode_body(const char* content_type, const char* body, int length, cgi_map& form) {
    if (strstr(content_type, "multipart/form-data")) {
        cgi_decode_multipart(content_type, body, length);
    } else if (strstr(content_type, "application/x-www-form-urlencoded")) {
        std::string text(body, strnlen(body, length));
        cgi_decode_form(&text[0], form);
    } else if (strstr(content_type, "application/json")) {
        size_t n = strnlen(body, length);
        free(cgi_json_body);
        cgi_json_body = static_cast<char*>(malloc(n + 1));
        if (!cgi_json_body) return -1;
        memcpy(cgi_json_body, body, n);
        cgi_json_body[n] = '\0';
    }
    return 0;
}

long cgi_content_length(const char* text, long limit) {
    if (!text) return 0;
    long n = 0;
    for (const char* c = text; *c; ++c) {
        if (*c < '0' || *c > '9') return -1;
        n = n * 10 + (*c - '0');
        if (n > limit) return -2;
    }
    return n;
}

int cgi_parse_query(cgi_map& query) {
    const char* qs = getenv("QUERY_STRING");
    if (!qs) return -1;
    cgi_decode_query(qs, query);
    return 0;
}

static int refuse_body(int status, const char* message) {
    cgi_body_status = status;
    cgi_body_message = message;
    return -1;
}

// Ends the program with status 1 and no output: a request that should carry a body but
// has none, or a broken one, must never reach the user-interface process (a body-less
// DELETE would be acted on).
[[noreturn]] static void end_without_body() {
    cgi_free();
    exit(1);
}

int cgi_parse_body(cgi_map& form) {
    cgi_multipart = false;
    cgi_body_status = 0;
    cgi_body_message = "";
    long length = cgi_content_length(getenv("CONTENT_LENGTH"), CGI_MAX_BODY);
    if (length == 0 || length == -1) end_without_body();
    if (length == -2) return refuse_body(413, "The request body is too large.");

    char* body = static_cast<char*>(malloc(length + 1));
    if (!body) end_without_body();
    size_t got = 0;
    while (got < static_cast<size_t>(length)) {
        size_t n = fread(body + got, 1, length - got, stdin);
        if (n == 0) break;
        got += n;
    }
    if (got < static_cast<size_t>(length)) {
        free(body);
        end_without_body();
    }
    body[length] = '\0';

    int rc = 0;
    const char* type = getenv("CONTENT_TYPE");
    if (!type)
        rc = -1;
    else if (cgi_decode_body(type, body, static_cast<int>(length), form) != 0)
        rc = -1;
    free(body);
    return rc;
}

static const cgi_part* find_part(const char* name) {
    for (const cgi_part& p : cgi_parts)
        if (strcmp(p.name, name) == 0) return &p;
    return nullptr;
}

int cgi_part_data(const char* name, char** data) {
    const cgi_part* p = find_part(name);
    if (!p) return -1;
    *data = p->data;
    return p->length;
}

const char* cgi_part_filename(const char* name) {
    const cgi_part* p = find_part(name);
    return p ? p->filename : nullptr;
}

const char* cgi_part_value(const char* name) {
    const cgi_part* p = find_part(name);
    return p ? p->data : nullptr;
}

int cgi_part_int(const char* name, int def) {
    const char* v = cgi_part_value(name);
    return v ? atoi(v) : def;
}

void cgi_free() {
    for (cgi_part& p : cgi_parts) free(p.data);
    cgi_parts.clear();
    free(cgi_json_body);
    cgi_json_body = nullptr;
}

const char* cgi_param(const cgi_map& query, const cgi_map& form, const char* name) {
    if (cgi_multipart) return cgi_part_value(name);
    auto q = query.find(name);
    if (q != query.end()) return q->second.c_str();
    auto f = form.find(name);
    if (f != form.end()) return f->second.c_str();
    return nullptr;
}

int cgi_param_int(const cgi_map& query, const cgi_map& form, const char* name) {
    const char* v = cgi_param(query, form, name);
    return v ? atoi(v) : 0;
}

const char* cgi_remote_user() {
    const char* u = getenv("REMOTE_USER");
    snprintf(cgi_user, sizeof cgi_user, "%s", u ? u : "");
    return cgi_user;
}

void cgi_print_headers() {
    fputs("Cache-Control: no-cache,no-store\r\n"
          "Connection: Keep-Alive\r\n"
          "Content-Type: application/json; charset=utf-8\r\n"
          "\r\n",
          stdout);
}

void cgi_print_int(int value) { printf("%d", value); }

void cgi_print_str(const char* value) {
    if (value) fputs(value, stdout);
}

void cgi_print_float(double value) { printf("%f", value); }

int cgi_read_limit() {
    static bool read = false;
    static int limit = 0;
    if (!read) {
        read = true;
        if (FILE* f = fopen("/orvik/etc/limit", "r")) {
            if (fscanf(f, "%d", &limit) != 1) limit = 0;
            fclose(f);
        }
    }
    return limit;
}

// ---- uploads ----

namespace {

const char kTrying[] = "{\"result\":\"100\", \"text\":\"Trying\"}";
const char kInternalError[] = "{\"result\":\"500\", \"text\":\"Internal Error\"}";

class unique_fd {
public:
    explicit unique_fd(int fd = -1) : fd_(fd) {}
    ~unique_fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    unique_fd(const unique_fd&) = delete;
    unique_fd& operator=(const unique_fd&) = delete;
    int get() const { return fd_; }
    void reset(int fd) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }
    // Closes now and reports the result: a deferred write error shows only here.
    bool close() {
        int fd = fd_;
        fd_ = -1;
        return fd < 0 || ::close(fd) == 0;
    }

private:
    int fd_;
};

void print_object(int status, const char* object) {
    printf("Status: %d\r\n", status);
    cgi_print_headers();
    fputs(object, stdout);
}

int upload_failed() {
    print_object(500, kInternalError);
    return -1;
}

// A file or directory name the client may choose: no way up, no hidden or control names.
bool safe_component(const std::string& s) {
    if (s.empty() || s[0] == '.') return false;
    for (unsigned char c : s)
        if (c < 0x20 || c == 0x7f || c == '/') return false;
    return true;
}

// Browsers may send a full client-side path; only its last component names the file.
std::string last_component(const char* filename) {
    const char* base = filename;
    for (const char* c = filename; *c; ++c)
        if (*c == '/' || *c == '\\') base = c + 1;
    return base;
}

// The directory below the upload root that "dir" names: the root itself, an absolute path
// under it, or a relative path taken below it. False for anything that leaves the root.
bool upload_subdirs(const char* dir, std::vector<std::string>& out) {
    std::string d = dir;
    std::string root = cgi_upload_root;
    if (!d.empty() && d[0] == '/') {
        if (d.compare(0, root.size(), root) != 0 || (d.size() > root.size() && d[root.size()] != '/'))
            return false;
        d.erase(0, root.size());
    }
    size_t pos = 0;
    while (pos <= d.size()) {
        size_t slash = d.find('/', pos);
        if (slash == std::string::npos) slash = d.size();
        std::string comp = d.substr(pos, slash - pos);
        if (!comp.empty()) {
            if (!safe_component(comp)) return false;
            out.push_back(comp);
        }
        pos = slash + 1;
    }
    return true;
}

bool write_all(int fd, const char* data, size_t len) {
    while (len > 0) {
        ssize_t n = ::write(fd, data, len);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

// A hidden name of this request's own next to `name` (".name.<random>.upload"); the
// random part keeps requests for one name apart.
std::string private_name(const std::string& name) {
    static const char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    static unsigned long calls = 0;
    unsigned char r[8];
    if (getrandom(r, sizeof r, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof r)) {
        // Early in boot the kernel may have no randomness yet: process, moment and call
        // still tell requests apart.
        timespec now{};
        clock_gettime(CLOCK_REALTIME, &now);
        unsigned long v = static_cast<unsigned long>(getpid()) * 1000003UL ^ static_cast<unsigned long>(now.tv_nsec) ^
                          static_cast<unsigned long>(now.tv_sec) << 20 ^ ++calls;
        for (unsigned char& b : r) {
            v = v * 6364136223846793005UL + 1442695040888963407UL;
            b = static_cast<unsigned char>(v >> 56);
        }
    }
    std::string out = "." + name + ".";
    for (unsigned char b : r) out += digits[b % 36];
    return out + ".upload";
}

// Creates a temporary file of this request's own in dir: never one another request writes.
int create_private(int dir, const std::string& name, std::string& tmp) {
    for (int attempt = 0; attempt < 16; ++attempt) {
        tmp = private_name(name);
        int fd = openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    return -1;
}

// Writes data into a temporary file of its own in dir and renames it to target.
bool store_new(int dir, const std::string& name, const std::string& target, const char* data, size_t len) {
    std::string tmp;
    unique_fd fd(create_private(dir, name, tmp));
    if (fd.get() < 0) return false;
    bool ok = write_all(fd.get(), data, len);
    ok = fd.close() && ok;
    if (ok && renameat(dir, tmp.c_str(), dir, target.c_str()) == 0) return true;
    unlinkat(dir, tmp.c_str(), 0);
    return false;
}

// Appends data to the partial file `from` and renames it to `to`. The partial file is first
// taken under a name of this request's own, so a second request for the same slice finds
// nothing to append to instead of writing into the same file. On a failed write the file
// is cut back and given back its name, so the same slice can be sent again.
bool store_append(int dir, const std::string& name, const std::string& from, const std::string& to, const char* data,
                  size_t len) {
    std::string tmp = private_name(name);
    if (renameat(dir, from.c_str(), dir, tmp.c_str()) != 0) return false;
    unique_fd fd(openat(dir, tmp.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    bool ok = fd.get() >= 0 && fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode);
    if (!ok) {
        renameat(dir, tmp.c_str(), dir, from.c_str());
        return false;
    }
    ok = write_all(fd.get(), data, len);
    if (!ok && ftruncate(fd.get(), st.st_size) != 0) ok = false;
    ok = fd.close() && ok;
    if (ok && renameat(dir, tmp.c_str(), dir, to.c_str()) == 0) return true;
    renameat(dir, tmp.c_str(), dir, from.c_str());
    return false;
}

// The partial file after slice k of all: its name says which slice must come next.
std::string slice_name(const std::string& name, int k, int all) {
    return "." + name + "." + std::to_string(k) + "-" + std::to_string(all) + ".part";
}

}  // namespace

int cgi_save_upload(char* path, int size) {
    const char* dir = cgi_part_value("dir");
    if (!dir) dir = cgi_upload_root;
    const char* filename = cgi_part_filename("file");
    if (!filename || size <= 0) return upload_failed();
    std::string name = last_component(filename);
    std::vector<std::string> subdirs;
    if (!safe_component(name) || !upload_subdirs(dir, subdirs)) return upload_failed();

    std::string target_dir = cgi_upload_root;
    for (const std::string& s : subdirs) target_dir += "/" + s;
    int n = snprintf(path, size, "%s/%s", target_dir.c_str(), name.c_str());
    if (n < 0 || n >= size) return upload_failed();

    int all = cgi_part_int("all_slice", -1);
    int cur = cgi_part_int("cur_slice", -1);
    char* data = nullptr;
    int length = cgi_part_data("file", &data);
    if (length <= 0) return upload_failed();
    if (all != -1 && (all < 1 || cur < 1 || cur > all)) return upload_failed();

    unique_fd dfd(open(cgi_upload_root, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dfd.get() < 0) return upload_failed();
    for (const std::string& s : subdirs) {
        int next = openat(dfd.get(), s.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0) return upload_failed();
        dfd.reset(next);
    }

    if (all == -1 || cur == 1) {
        const std::string target = (all == -1 || all == 1) ? name : slice_name(name, 1, all);
        if (!store_new(dfd.get(), name, target, data, length)) return upload_failed();
    } else {
        const std::string to = cur == all ? name : slice_name(name, cur, all);
        if (!store_append(dfd.get(), name, slice_name(name, cur - 1, all), to, data, length)) return upload_failed();
    }
    if (all == -1 || cur == all) return 1;
    print_object(200, kTrying);
    return 0;
}
