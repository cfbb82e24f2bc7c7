// fake-ui: a stand-in for the device's user-interface process in tests and on the bench.
// Answers every omsg request on its ports (9801 for "/ui", more with --port), records each
// request as a JSON line and answers from a script that may change while it runs.
//
//   fake-ui [--record FILE] [--script FILE] [--port N]...
//   script lines: PATH CODE [delay=MS] [silent] [body=@FILE | body=TEXT to end of line]
//   PATH is exact or ends in "*" (prefix); the first matching line wins; default 200, no body.
#include <arpa/inet.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cjson/cJSON.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// Largest datagram read or sent. The receive buffer holds one byte more for the terminating NUL,
// and longer replies are cut to this size.
constexpr int kDatagramMax = 32767;
constexpr int kUiPort = 9801;

struct Rule {
    std::string path;
    bool prefix = false;
    int code = 200;
    int delay_ms = 0;
    bool silent = false;
    std::string body;
    std::string body_file;
};

// seen is the stat of the script file at its last load, and refresh compares against it. loaded
// stays false until the file has been found and read.
struct Script {
    std::string file;
    struct stat seen {};
    bool loaded = false;
    std::vector<Rule> rules;
};

// Reads the file byte for byte. *ok is false when it cannot be opened, and the result is then
// empty.
std::string read_whole(const std::string& path, bool* ok) {
    std::ifstream in(path, std::ios::binary);
    *ok = static_cast<bool>(in);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Fills rule from one line with leading whitespace removed. Returns false for a missing or
// non-numeric code, a code outside 0..999, or an unknown word. A trailing '*' is removed and sets
// prefix.
bool parse_rule(const std::string& line, Rule* rule) {
    std::istringstream in(line);
    std::string code;
    if (!(in >> rule->path >> code)) return false;
    char* end = nullptr;
    long value = strtol(code.c_str(), &end, 10);
    if (*end || value < 0 || value > 999) return false;
    rule->code = static_cast<int>(value);
    if (!rule->path.empty() && rule->path.back() == '*') {
        rule->prefix = true;
        rule->path.pop_back();
    }
    std::string word;
    // Any word beginning with 'b' is taken as the body, which runs to the end of the line with its
    // spaces kept, so body= must come last. A 'b' word other than body= rejects the line.
    // "body=@r.json" sets body_file to "r.json".
    while (in >> std::ws && in.peek() != EOF) {
        if (in.peek() == 'b') {
            std::string rest;
            std::getline(in, rest);
            if (rest.compare(0, 5, "body=") != 0) return false;
            rest.erase(0, 5);
            if (!rest.empty() && rest[0] == '@') rule->body_file = rest.substr(1);
            else rule->body = rest;
            break;
        }
        in >> word;
        // A non-numeric delay= parses through atoi as 0, which means no delay.
        if (word == "silent") rule->silent = true;
        else if (word.compare(0, 6, "delay=") == 0) rule->delay_ms = atoi(word.c_str() + 6);
        else return false;
    }
    return true;
}

// Re-reads the script when the file changed (replaced, touched or resized).
void refresh(Script* script) {
    // With no --script, rules stay empty and every request gets the default reply.
    if (script->file.empty()) return;
    struct stat st {};
    // When the file is gone, the rules are dropped and defaults apply. Because loaded is cleared,
    // the file is read again as soon as it reappears.
    if (stat(script->file.c_str(), &st) != 0) {
        script->rules.clear();
        script->loaded = false;
        return;
    }
    // Same inode, size and nanosecond mtime as the last load means the rules are kept. Replacing
    // the file by rename changes the inode, and editing it changes mtime or size.
    if (script->loaded && st.st_ino == script->seen.st_ino && st.st_size == script->seen.st_size &&
        st.st_mtim.tv_sec == script->seen.st_mtim.tv_sec && st.st_mtim.tv_nsec == script->seen.st_mtim.tv_nsec)
        return;
    bool ok = false;
    std::string text = read_whole(script->file, &ok);
    // Rules are rebuilt from nothing. Bad lines are reported and skipped, and the remaining lines
    // still apply.
    script->rules.clear();
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        // CRLF endings are accepted. Blank lines and lines whose first non-blank character is '#'
        // are skipped.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        size_t first = line.find_first_not_of(" \t");
        if (first == std::string::npos || line[first] == '#') continue;
        Rule rule;
        if (parse_rule(line.substr(first), &rule)) script->rules.push_back(rule);
        else fprintf(stderr, "fake-ui: bad script line: %s\n", line.c_str());
    }
    script->seen = st;
    script->loaded = true;
}

// The first rule in file order wins. Prefix "/ui/" matches "/ui/status" and "/ui/" itself. nullptr
// means the default reply.
const Rule* match(const Script& script, const std::string& path) {
    for (const Rule& rule : script.rules) {
        if (rule.prefix ? path.compare(0, rule.path.size(), rule.path) == 0 : path == rule.path) return &rule;
    }
    return nullptr;
}

// Appends one JSON line {"path":…,"body":…}. body is null when the request had no blank-line
// separator. The file is opened, flushed and closed for each request, so a reader sees every line
// as soon as it is written.
void record(const std::string& file, const std::string& path, const char* body) {
    if (file.empty()) return;
    cJSON* obj = cJSON_CreateObject();
    cJSON_AddStringToObject(obj, "path", path.c_str());
    if (body) cJSON_AddStringToObject(obj, "body", body);
    else cJSON_AddNullToObject(obj, "body");
    char* line = cJSON_PrintUnformatted(obj);
    FILE* fp = fopen(file.c_str(), "a");
    if (fp && line) {
        fprintf(fp, "%s\n", line);
        fflush(fp);
    }
    if (fp) fclose(fp);
    cJSON_free(line);
    cJSON_Delete(obj);
}

int open_port(int port) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Handles one datagram from fd. buf is static and shared by all calls, which main's loop makes one
// at a time.
void serve_one(int fd, Script* script, const std::string& record_file) {
    static char buf[kDatagramMax + 1];
    sockaddr_in peer{};
    socklen_t peer_len = sizeof(peer);
    ssize_t got = recvfrom(fd, buf, kDatagramMax, 0, reinterpret_cast<sockaddr*>(&peer), &peer_len);
    if (got <= 0) return;
    buf[got] = '\0';

    // The request line runs up to the first CR or LF and is split into method and path.
    std::istringstream first(std::string(buf, strcspn(buf, "\r\n")));
    std::string method, path;
    first >> method >> path;
    // Only POST gets an answer. Any other method is logged and dropped, with no record and no
    // reply.
    if (method != "POST") {
        printf("fake-ui: dropped %s %s\n", method.c_str(), path.c_str());
        return;
    }
    // The body is everything after the first blank line, up to the end of the datagram.
    const char* sep = strstr(buf, "\r\n\r\n");
    const char* body = sep ? sep + 4 : nullptr;
    // Recording comes before matching, so silent and delayed requests are recorded too.
    record(record_file, path, body);

    // The script is checked on every request, so an edit takes effect on the next one.
    refresh(script);
    const Rule* rule = match(*script, path);
    // The default-constructed Rule is the default reply: 200, no body, no delay.
    Rule fallback;
    if (!rule) rule = &fallback;
    printf("fake-ui: %s (%zu bytes) -> %d%s\n", path.c_str(), body ? strlen(body) : 0, rule->code,
           rule->silent ? " silent" : "");
    // The sleep blocks the single serving loop, so requests on every port wait until it ends.
    if (rule->delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(rule->delay_ms));
    if (rule->silent) return;

    std::string reply_body = rule->body;
    if (!rule->body_file.empty()) {
        bool ok = false;
        reply_body = read_whole(rule->body_file, &ok);
        if (!ok) fprintf(stderr, "fake-ui: cannot read %s\n", rule->body_file.c_str());
    }
    // For code 404 the reply starts "MSG/1.0 404 OK\r\n\r\n". The status text is OK whatever the
    // code.
    std::string reply = "MSG/1.0 " + std::to_string(rule->code) + " OK\r\n\r\n" + reply_body;
    if (reply.size() > static_cast<size_t>(kDatagramMax)) reply.resize(kDatagramMax);
    (void)sendto(fd, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&peer), peer_len);
}

}  // namespace

int main(int argc, char** argv) {
    // Line buffering sends each log line through a pipe as soon as it is printed.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    signal(SIGPIPE, SIG_IGN);
    Script script;
    std::string record_file;
    // 9801 is always served, and each --port adds one more socket.
    std::vector<int> ports{kUiPort};
    for (int i = 1; i < argc; i++) {
        std::string arg = argv[i];
        // An option given without its value falls through to the usage message and exit 2.
        if (i + 1 < argc && arg == "--record") record_file = argv[++i];
        else if (i + 1 < argc && arg == "--script") script.file = argv[++i];
        else if (i + 1 < argc && arg == "--port") ports.push_back(atoi(argv[++i]));
        else {
            fprintf(stderr, "usage: fake-ui [--record FILE] [--script FILE] [--port N]...\n");
            return 2;
        }
    }
    std::vector<pollfd> fds;
    for (int port : ports) {
        int fd = open_port(port);
        if (fd < 0) {
            fprintf(stderr, "fake-ui: cannot bind 127.0.0.1:%d\n", port);
            return 1;
        }
        fds.push_back({fd, POLLIN, 0});
    }
    refresh(&script);
    // "ready" is printed only after every port is bound, so a caller waiting for it can send at
    // once.
    printf("fake-ui ready\n");
    for (;;) {
        // A failed poll, such as one interrupted by a signal, is retried. Each readable socket is
        // served once per wakeup.
        if (poll(fds.data(), fds.size(), -1) < 0) continue;
        for (pollfd& p : fds) {
            if (p.revents & POLLIN) serve_one(p.fd, &script, record_file);
        }
    }
}
