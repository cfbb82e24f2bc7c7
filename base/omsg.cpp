/*
 * Carries one request and one reply per UDP datagram over loopback, the port picked by matching
 * the url against the program's service table. The client formats "POST <url>
 * MSG/1.0\r\n\r\n<body>" in its own buffer, sends it and waits once for a reply; omsg_post sends
 * the same text and does not wait. The server binds one port, and a detached thread receives each
 * datagram into a static buffer, finds the exact-path route and calls its handler, which answers
 * through omsg_reply. The receive buffer, peer and reply buffer are process-wide, so replies
 * belong inside the handler call.
 */
#include "base/omsg.h"

#include <arpa/inet.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/Thread.h"
#include "base/omsg_internal.h"

static const char kSeparator[] = "\r\n\r\n";
enum { TOKEN_SIZE = 128 };

int omsg_service_port(const char* url) {
    if (!url) return -1;
    for (int i = 0; i < omsg_service_count; i++) {
        const char* prefix = omsg_services[i].path;
        // The first match wins and the test is a prefix one, so "/talkative" also selects the
        // "/talk" port.
        if (strncmp(url, prefix, strlen(prefix)) == 0) return omsg_services[i].port;
    }
    return -1;
}

static sockaddr_in loopback_addr(int port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
}

// ---- client ----

omsg::omsg() : buf(static_cast<char*>(malloc(OMSG_BUFFER_SIZE))), body(nullptr) {
    if (buf) buf[0] = '\0';
}

omsg::~omsg() { free(buf); }

// The code of a reply's first line "MSG/1.0 %d OK" (-1 when none can be read) and the body
// behind the first separator (NULL without one).
int omsg_parse_reply(const char* text, const char** body) {
    // %*s stores nothing, so no token length can overflow; the code must end on line one.
    int code = -1;
    int end = 0;
    // For "MSG/1.0 200 OK\r\n\r\nhi", %*s skips "MSG/1.0", code becomes 200 and end 11, within the
    // 14 characters before "\r\n"; the body is then "hi".
    if (sscanf(text, "%*s %d%n", &code, &end) != 1 || static_cast<size_t>(end) > strcspn(text, "\r\n"))
        code = -1;
    const char* sep = strstr(text, kSeparator);
    *body = sep ? sep + 4 : nullptr;
    return code;
}

int omsg::request(const char* url, const char* req_body) {
    body = nullptr;
    int result = -1;
    int port = omsg_service_port(url);
    if (port < 0) {
        fprintf(stderr, "omsg::request %s not in service!\n", url ? url : "(null)");
        return -1;
    }
    if (!buf) return -1;
    int n = req_body ? snprintf(buf, OMSG_BUFFER_SIZE, "POST %s MSG/1.0\r\n\r\n%s", url, req_body)
                     : snprintf(buf, OMSG_BUFFER_SIZE, "POST %s MSG/1.0\r\n\r\n", url);
    if (n < 0 || n >= OMSG_BUFFER_SIZE) {
        // A cut request would reach the handler as a different body: refuse it instead.
        fprintf(stderr, "omsg::request %s too long error!\n", url);
        buf[0] = '\0';
        return -1;
    }
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) {
        fprintf(stderr, "omsg::request socket error!\n");
        return -1;
    }
    sockaddr_in to = loopback_addr(port);
    (void)sendto(fd, buf, n, 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));

    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(fd, &readable);
    timeval wait{0, OMSG_WAIT_US};
    // buf now receives the reply, so the body of an earlier call, which points into buf, is
    // overwritten from here on.
    buf[0] = '\0';
    if (select(fd + 1, &readable, nullptr, nullptr, &wait) > 0) {
        // One byte is kept for the terminator the parser needs; a longer datagram is cut by recv.
        ssize_t got = recv(fd, buf, OMSG_BUFFER_SIZE - 1, 0);
        if (got > 0) {
            buf[got] = '\0';
            result = omsg_parse_reply(buf, &body);
        }
    }
    close(fd);
    return result;
}

int omsg_post(const char* url, const char* req_body) {
    int port = omsg_service_port(url);
    if (port < 0) return -1;
    char head[OMSG_URL_SIZE + 32];
    int n = snprintf(head, sizeof(head), "POST %s MSG/1.0\r\n\r\n", url);
    // head holds 160 bytes and the fixed text takes 17, so a url of up to 142 characters fits.
    if (n < 0 || n >= int(sizeof(head))) return -1;
    size_t body_len = req_body ? strlen(req_body) : 0;
    // The same bound as the client's buffer, so the server, which reads at most 32767 bytes, gets
    // every datagram whole.
    if (size_t(n) + body_len >= OMSG_BUFFER_SIZE) return -1;
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    // The head and the body go out as one datagram without copying them together.
    iovec parts[2] = {{head, size_t(n)}, {const_cast<char*>(req_body), body_len}};
    sockaddr_in to = loopback_addr(port);
    msghdr msg{};
    msg.msg_name = &to;
    msg.msg_namelen = sizeof(to);
    msg.msg_iov = parts;
    // Without a body only the head goes out, so no entry with a null base is passed.
    msg.msg_iovlen = body_len ? 2 : 1;
    // MSG_DONTWAIT makes a full socket buffer fail the send instead of blocking the caller.
    ssize_t sent = sendmsg(fd, &msg, MSG_DONTWAIT);
    close(fd);
    return sent == ssize_t(size_t(n) + body_len) ? 0 : -1;
}

// ---- server ----

struct omsg_route {
    char url[OMSG_URL_SIZE];
    omsg_handler handler;
};

static int omsg_socket = -1;
static omsg_route omsg_routes[OMSG_MAX_ROUTES];
// Written after the row it counts, so the receive thread never sees a half-filled row.
static std::atomic<int> omsg_route_count{0};
static char omsg_buffer[OMSG_BUFFER_SIZE];
// Replies have their own buffer: the request body stays intact for the whole handler call.
static char omsg_reply_buffer[OMSG_BUFFER_SIZE];
static sockaddr_in omsg_peer;

int omsg_register(const char* url, omsg_handler handler) {
    int count = omsg_route_count.load();
    if (count >= OMSG_MAX_ROUTES) return -1;
    if (!url || !handler || strlen(url) >= OMSG_URL_SIZE) {
        fprintf(stderr, "omsg_register %s error!\n", url ? url : "(null)");
        return -1;
    }
    strcpy(omsg_routes[count].url, url);
    omsg_routes[count].handler = handler;
    omsg_route_count.store(count + 1);
    return 0;
}

// The rows stay in memory; with the count at 0 the dispatcher sees none, and the next
// omsg_register overwrites the first.
void omsg_clear_routes() { omsg_route_count.store(0); }

int omsg_reply(int code, const char* body) {
    int n = body ? snprintf(omsg_reply_buffer, sizeof(omsg_reply_buffer), "MSG/1.0 %d OK\r\n\r\n%s", code, body)
                 : snprintf(omsg_reply_buffer, sizeof(omsg_reply_buffer), "MSG/1.0 %d OK\r\n\r\n", code);
    if (n < 0) return -1;
    // snprintf reports the untruncated length, but only OMSG_BUFFER_SIZE - 1 bytes were written,
    // so a long reply is sent cut to those.
    if (n >= OMSG_BUFFER_SIZE) n = OMSG_BUFFER_SIZE - 1;
    // The peer is the sender of the last datagram received or dispatched.
    return static_cast<int>(sendto(omsg_socket, omsg_reply_buffer, n, 0,
                                   reinterpret_cast<const sockaddr*>(&omsg_peer), sizeof(omsg_peer)));
}

// Copies the next blank-separated token; a token longer than the field is cut at
// out_size - 1 characters but still consumed whole, and reported by the return value.
static const char* next_token(const char* p, char* out, size_t out_size, bool* too_long) {
    while (*p && isspace(static_cast<unsigned char>(*p))) p++;
    size_t n = 0;
    *too_long = false;
    while (*p && !isspace(static_cast<unsigned char>(*p))) {
        // With out_size 128, a 130-character token keeps its first 127 characters, sets *too_long,
        // and p ends past all 130.
        if (n + 1 < out_size) out[n++] = *p;
        else *too_long = true;
        p++;
    }
    out[n] = '\0';
    return p;
}

static void omsg_dispatch() {
    char method[TOKEN_SIZE];
    char path[TOKEN_SIZE];
    bool method_long = false, path_long = false;
    const char* p = next_token(omsg_buffer, method, sizeof(method), &method_long);
    next_token(p, path, sizeof(path), &path_long);
    // A method other than exactly "POST" is dropped with no reply at all.
    if (method_long || strcmp(method, "POST") != 0) return;

    const char* sep = strstr(omsg_buffer, kSeparator);
    const char* body = sep ? sep + 4 : nullptr;
    // Routes match the whole path exactly, unlike the prefix match that chose the port; an empty,
    // overlong or unknown path gets a 400.
    if (!path_long && path[0]) {
        int count = omsg_route_count.load();
        for (int i = 0; i < count; i++) {
            if (strcmp(omsg_routes[i].url, path) == 0) {
                // The handler sends its own reply; none is sent for it here.
                omsg_routes[i].handler(body);
                return;
            }
        }
    }
    omsg_reply(400, nullptr);
}

void omsg_dispatch_datagram(const char* data, int len, const sockaddr_in* peer) {
    if (len <= 0) return;
    // Cut to leave room for the terminator, as the receive thread does.
    if (len > OMSG_BUFFER_SIZE - 1) len = OMSG_BUFFER_SIZE - 1;
    memcpy(omsg_buffer, data, len);
    omsg_buffer[len] = '\0';
    // Without a peer, replies go to the sender of the previous datagram.
    if (peer) omsg_peer = *peer;
    omsg_dispatch();
}

static void omsg_thread() {
    for (;;) {
        // recvfrom may shorten peer_len, so it is reset before each receive.
        socklen_t peer_len = sizeof(omsg_peer);
        ssize_t got = recvfrom(omsg_socket, omsg_buffer, OMSG_BUFFER_SIZE - 1, 0,
                               reinterpret_cast<sockaddr*>(&omsg_peer), &peer_len);
        // Errors and empty datagrams are skipped and the loop waits for the next one.
        if (got <= 0) continue;
        omsg_buffer[got] = '\0';
        omsg_dispatch();
    }
}

int omsg_init(const char* service) {
    int port = omsg_service_port(service);
    if (port < 0) {
        fprintf(stderr, "omsg_init %s not in service!\n", service ? service : "(null)");
        return -1;
    }
    omsg_socket = socket(AF_INET, SOCK_DGRAM, 0);
    if (omsg_socket < 0) {
        printf("omsg_init socket error!\n");
        return -1;
    }
    sockaddr_in addr = loopback_addr(port);
    if (bind(omsg_socket, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        printf("omsg_init bind error!\n");
        return -1;
    }
    // The receiver lives as long as the process and keeps the process's name.
    Thread thread;
    int err = thread.start(nullptr, omsg_thread);
    if (err != 0) {
        errno = err;
        perror("omsg_init pthread_create");
        return -1;
    }
    // Nothing joins the thread; it loops for the life of the process.
    thread.detach();
    return 0;
}
