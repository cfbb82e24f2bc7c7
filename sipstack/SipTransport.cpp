#include "sipstack/SipTransport.h"

#include "sipstack/SipFramer.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <osipparser2/osip_port.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <utility>

namespace orvik::sip {

namespace {

// Bytes taken from one connection, and from all, per poll: peers that send without pause
// cannot keep the loop from the others. The connections take turns at the first place.
constexpr size_t read_budget = 16384;
constexpr size_t poll_read_budget = 65536;
// The kernel's buffer per connection: what a peer does not read waits in our queue, where
// it is bounded, instead of megabytes of socket memory each.
constexpr int socket_send_buffer = 65536;
// Connections accepted per poll; as many may stand above the cap until expire() makes room.
constexpr int accept_burst = 16;

void set_nonblocking(int fd, bool on) {
    int flags = fcntl(fd, F_GETFL, 0);
    fcntl(fd, F_SETFL, on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK));
}

void prepare_stream(int fd) {
    set_nonblocking(fd, true);
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &socket_send_buffer, sizeof socket_send_buffer);
}

long now_ms() {
    using namespace std::chrono;
    return static_cast<long>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

bool same_peer(const sockaddr_in& a, const sockaddr_in& b) {
    return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

// Every certificate in `path` (PEM, one or several, or DER) into `store`. Returns how many.
int add_certificates(X509_STORE* store, const std::string& path) {
    BIO* bio = BIO_new_file(path.c_str(), "rb");
    if (!bio) return 0;
    int n = 0;
    while (X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
        if (X509_STORE_add_cert(store, x) == 1) ++n;
        X509_free(x);
    }
    if (n == 0 && BIO_reset(bio) == 0) {
        if (X509* x = d2i_X509_bio(bio, nullptr)) {
            if (X509_STORE_add_cert(store, x) == 1) ++n;
            X509_free(x);
        }
    }
    BIO_free(bio);
    ERR_clear_error();  // the end of a PEM file or a file that is no certificate
    return n;
}

// An installer copies a CA into the directory as a plain file: every file is trusted, and the
// hashed look-up stays for what `openssl rehash` made.
void trust_directory(SSL_CTX* ctx, const std::string& dir) {
    SSL_CTX_load_verify_locations(ctx, nullptr, dir.c_str());
    DIR* d = opendir(dir.c_str());
    if (!d) return;
    X509_STORE* store = SSL_CTX_get_cert_store(ctx);
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        add_certificates(store, dir + "/" + e->d_name);
    }
    closedir(d);
}

// RFC 6066 3: the server name is a host name, never a literal address.
bool is_address(const std::string& host) {
    unsigned char buf[sizeof(in6_addr)];
    return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

std::string tls_reason(SSL* ssl) {
    long v = SSL_get_verify_result(ssl);
    if (v != X509_V_OK) return X509_verify_cert_error_string(v);
    unsigned long e = ERR_peek_error();
    if (e) {
        char text[256];
        ERR_error_string_n(e, text, sizeof text);
        return text;
    }
    return "connection closed during the handshake";
}

// Writes go out of a queue that grows behind them, as far as the socket takes; idle
// connections keep no buffers.
constexpr long queue_modes =
    SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_RELEASE_BUFFERS;

// A certificate of our own so the TLS port accepts calls before one is configured.
bool make_self_signed(SSL_CTX* ctx) {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    if (!key) return false;
    X509* x = X509_new();
    bool ok = false;
    if (x) {
        ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
        X509_gmtime_adj(X509_getm_notBefore(x), 0);
        X509_gmtime_adj(X509_getm_notAfter(x), 10L * 365 * 24 * 3600);
        X509_set_pubkey(x, key);
        X509_NAME* name = X509_get_subject_name(x);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>("orvik-intercom"), -1, -1, 0);
        X509_set_issuer_name(x, name);
        ok = X509_sign(x, key, EVP_sha256()) > 0 && SSL_CTX_use_certificate(ctx, x) == 1 &&
             SSL_CTX_use_PrivateKey(ctx, key) == 1;
        X509_free(x);
    }
    EVP_PKEY_free(key);
    return ok;
}

}  // namespace

struct SipTransport::Connection {
    int id = 0;
    int fd = -1;
    SSL* ssl = nullptr;
    sockaddr_in peer{};
    SipFramer framer;
    bool connecting = false;   // outgoing connect not finished
    bool handshaking = false;  // TLS: what is sent meanwhile waits in `queue`
    bool outgoing = false;
    bool wants_write = false;  // the last write or TLS step waits for the socket to take more
    bool more = false;         // TLS holds received bytes the read budget left
    std::string host;
    std::string queue;  // from `sent` on: written by us, not taken by the peer yet
    size_t sent = 0;
    long opened = 0;
    long active = 0;    // last message either way
    long drain_by = 0;  // when the queue must be empty; 0 while it is
    size_t queued() const { return queue.size() - sent; }
    short events() const {
        if (connecting) return POLLOUT;
        return static_cast<short>(POLLIN | (wants_write ? POLLOUT : 0));
    }
    ~Connection() {
        if (ssl) {
            if (SSL_is_init_finished(ssl)) SSL_shutdown(ssl);  // never waits: the socket does not block
            SSL_free(ssl);
            ERR_clear_error();
        }
        if (fd >= 0) close(fd);
    }
};

SipTransport::SipTransport(SipProtocol protocol, int idle_ms) : protocol_(protocol), idle_ms_(idle_ms) {}

SipTransport::~SipTransport() {
    conns_.clear();
    if (fd_ >= 0) close(fd_);
    if (server_ctx_) SSL_CTX_free(server_ctx_);
    if (client_ctx_) SSL_CTX_free(client_ctx_);
}

void SipTransport::set_tls_options(const SipTlsOptions& options) {
    MutexLock lock(mutex_);
    tls_ = options;
    if (client_ctx_) {
        SSL_CTX_free(client_ctx_);
        client_ctx_ = nullptr;
    }
    if (server_ctx_) {
        SSL_CTX_free(server_ctx_);
        server_ctx_ = nullptr;
        setup_tls_context();
    }
}

int SipTransport::setup_tls_context() {
    if (!server_ctx_) {
        server_ctx_ = SSL_CTX_new(TLS_server_method());
        if (!server_ctx_) return -1;
        SSL_CTX_set_min_proto_version(server_ctx_, TLS1_2_VERSION);
        SSL_CTX_set_mode(server_ctx_, queue_modes);
        bool loaded = false;
        if (!tls_.certificate.empty() && !tls_.private_key.empty()) {
            loaded = SSL_CTX_use_certificate_chain_file(server_ctx_, tls_.certificate.c_str()) == 1 &&
                     SSL_CTX_use_PrivateKey_file(server_ctx_, tls_.private_key.c_str(),
                                                 SSL_FILETYPE_PEM) == 1;
        }
        if (!loaded && !make_self_signed(server_ctx_)) return -1;
    }
    if (!client_ctx_) {
        client_ctx_ = SSL_CTX_new(TLS_client_method());
        if (!client_ctx_) return -1;
        SSL_CTX_set_min_proto_version(client_ctx_, TLS1_2_VERSION);
        SSL_CTX_set_mode(client_ctx_, queue_modes);
        if (!tls_.root_dir.empty()) trust_directory(client_ctx_, tls_.root_dir);
        SSL_CTX_set_verify(client_ctx_, tls_.verify ? SSL_VERIFY_PEER : SSL_VERIFY_NONE, nullptr);
    }
    return 0;
}

int SipTransport::listen(const char* address, int port) {
    MutexLock lock(mutex_);
    if (fd_ >= 0) return -1;
    if (protocol_ == SipProtocol::tls && setup_tls_context() < 0) return -1;
    int fd = socket(AF_INET, protocol_ == SipProtocol::udp ? SOCK_DGRAM : SOCK_STREAM, 0);
    if (fd < 0) return -1;
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (!address || !*address) address = "0.0.0.0";
    if (inet_pton(AF_INET, address, &a.sin_addr) != 1 ||
        bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0 ||
        (protocol_ != SipProtocol::udp && ::listen(fd, 16) < 0)) {
        close(fd);
        return -1;
    }
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    set_nonblocking(fd, true);
    fd_ = fd;
    return 0;
}

void SipTransport::poll_fds(std::vector<pollfd>& out) {
    MutexLock lock(mutex_);
    if (fd_ < 0) return;
    out.push_back({fd_, POLLIN, 0});
    for (auto& [id, c] : conns_) out.push_back({c->fd, c->events(), 0});
}

int SipTransport::poll(int timeout_ms, std::vector<SipPacket>& out) {
    std::vector<pollfd> fds;
    std::vector<int> ids;
    bool more = false;
    {
        MutexLock lock(mutex_);
        if (fd_ < 0) return -1;
        fds.push_back({fd_, POLLIN, 0});
        ids.push_back(0);
        for (auto& [id, c] : conns_) {
            fds.push_back({c->fd, c->events(), 0});
            ids.push_back(id);
            more = more || c->more;
        }
    }
    int n = ::poll(fds.data(), fds.size(), more ? 0 : timeout_ms);
    if (n <= 0 && !more) return 0;
    MutexLock lock(mutex_);
    size_t before = out.size();
    size_t budget = poll_read_budget;
    size_t first = fds.size() > 1 ? 1 + turn_++ % (fds.size() - 1) : 0;
    for (size_t k = 0; k < fds.size(); ++k) {
        size_t i = k == 0 ? 0 : 1 + (first - 1 + k - 1) % (fds.size() - 1);
        if (ids[i] == 0) {
            if (!fds[i].revents) continue;
            if (protocol_ != SipProtocol::udp) {
                for (int k = 0; k < accept_burst; ++k)
                    if (!accept_connection()) break;
                continue;
            }
            datagram_.resize(65536);
            for (int k = 0; k < 64; ++k) {
                SipPacket p;
                socklen_t len = sizeof p.from;
                ssize_t r = recvfrom(fd_, datagram_.data(), datagram_.size(), 0,
                                     reinterpret_cast<sockaddr*>(&p.from), &len);
                if (r <= 0) break;
                p.data.assign(datagram_.data(), static_cast<size_t>(r));
                out.push_back(std::move(p));
            }
            continue;
        }
        auto it = conns_.find(ids[i]);
        if (it == conns_.end()) continue;
        short revents = fds[i].revents;
        if (it->second->more) revents |= POLLIN;
        if (revents && service(*it->second, revents, out, budget) < 0) close_connection(ids[i]);
    }
    return static_cast<int>(out.size() - before);
}

bool SipTransport::accept_connection() {
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    int cfd = accept(fd_, reinterpret_cast<sockaddr*>(&peer), &len);
    if (cfd < 0) return false;
    // Above the cap expire() closes the longest idle; this keeps descriptors until it runs.
    if (conns_.size() >= max_connections + accept_burst) {
        close(cfd);
        ++dropped_;
        return true;
    }
    prepare_stream(cfd);
    auto c = std::make_unique<Connection>();
    c->id = next_id_++;
    c->fd = cfd;
    c->peer = peer;
    c->opened = c->active = now_ms();
    if (protocol_ == SipProtocol::tls) {
        c->ssl = SSL_new(server_ctx_);
        SSL_set_fd(c->ssl, cfd);
        SSL_set_accept_state(c->ssl);
        c->handshaking = true;
    }
    conns_[c->id] = std::move(c);
    return true;
}

// One connection's turn in poll(): finish its connect or handshake, read what it sent,
// write what it can take. -1 when it must be closed.
int SipTransport::service(Connection& c, short revents, std::vector<SipPacket>& out, size_t& budget) {
    if (c.connecting) return connected(c);
    c.wants_write = false;  // each step below asks again if it still must wait
    if (c.handshaking) {
        if (handshake(c) < 0) return -1;
        if (c.handshaking) return 0;
    }
    if ((revents & (POLLIN | POLLHUP | POLLERR | POLLOUT)) && read_connection(c, out, budget) < 0) return -1;
    return c.queued() ? flush(c) : 0;
}

int SipTransport::connected(Connection& c) {
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &err, &len) < 0) err = errno;
    if (err != 0) {
        report_failure(c, std::string("connect failed: ") + strerror(err));
        return -1;
    }
    c.connecting = false;
    if (!c.ssl) return c.queued() ? flush(c) : 0;
    c.handshaking = true;
    return handshake(c);
}

int SipTransport::handshake(Connection& c) {
    ERR_clear_error();
    int h = SSL_do_handshake(c.ssl);
    if (h == 1) {
        c.handshaking = false;
        c.wants_write = false;
        return c.queued() ? flush(c) : 0;
    }
    int e = SSL_get_error(c.ssl, h);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
        c.wants_write = e == SSL_ERROR_WANT_WRITE;
        return 0;
    }
    handshake_failed(c);
    return -1;
}

// Logged with the library's reason, and reported so the requests waiting on the connection
// fail now.
void SipTransport::handshake_failed(Connection& c) {
    if (!c.outgoing) return;
    std::string reason = tls_reason(c.ssl);
    char addr[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &c.peer.sin_addr, addr, sizeof addr);
    fprintf(stderr, "sip: TLS handshake with %s (%s:%d) failed: %s\n", c.host.c_str(), addr,
            ntohs(c.peer.sin_port), reason.c_str());
    failures_.push_back({c.id, reason});
}

// A connection we close under what may be waiting on it. Only our own are logged: an
// accepted one is anybody's.
void SipTransport::report_failure(const Connection& c, const std::string& reason) {
    if (c.outgoing) {
        char addr[INET_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, &c.peer.sin_addr, addr, sizeof addr);
        fprintf(stderr, "sip: connection to %s (%s:%d) closed: %s\n", c.host.c_str(), addr,
                ntohs(c.peer.sin_port), reason.c_str());
    }
    failures_.push_back({c.id, reason});
}

std::vector<SipConnectionFailure> SipTransport::take_failures() {
    MutexLock lock(mutex_);
    std::vector<SipConnectionFailure> out;
    out.swap(failures_);
    return out;
}

int SipTransport::read_connection(Connection& c, std::vector<SipPacket>& out, size_t& budget) {
    char buf[16384];  // a whole TLS record, so none is left half read in the library
    c.more = false;
    for (size_t taken = 0; taken < read_budget && budget > 0;) {
        ssize_t r;
        if (c.ssl) {
            ERR_clear_error();
            r = SSL_read(c.ssl, buf, sizeof buf);
            if (r <= 0) {
                int e = SSL_get_error(c.ssl, static_cast<int>(r));
                if (e == SSL_ERROR_WANT_READ) return 0;
                if (e == SSL_ERROR_WANT_WRITE) {
                    c.wants_write = true;
                    return 0;
                }
                return -1;
            }
        } else {
            r = recv(c.fd, buf, sizeof buf, 0);
            if (r == 0) return -1;
            if (r < 0) return (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) ? 0 : -1;
        }
        taken += static_cast<size_t>(r);
        budget -= std::min(budget, static_cast<size_t>(r));
        if (c.framer.feed(buf, static_cast<size_t>(r)) < 0) {
            ++dropped_;
            osip_trace(__FILE__, __LINE__, OSIP_INFO2, nullptr,
                       "sip: peer %s:%d cut off: header or body too long\n",
                       inet_ntoa(c.peer.sin_addr), ntohs(c.peer.sin_port));
            return -1;
        }
        SipPacket p;
        while (c.framer.next(p.data)) {
            p.from = c.peer;
            p.conn = c.id;
            out.push_back(p);
            c.active = now_ms();
        }
    }
    c.more = c.ssl && SSL_pending(c.ssl) > 0;
    return 0;
}

// Writes as much of the queue as the socket takes now. -1 when the connection broke.
int SipTransport::flush(Connection& c) {
    if (c.connecting || c.handshaking) return 0;
    while (c.sent < c.queue.size()) {
        size_t left = std::min(c.queue.size() - c.sent, static_cast<size_t>(INT_MAX));
        ssize_t r;
        if (c.ssl) {
            ERR_clear_error();
            r = SSL_write(c.ssl, c.queue.data() + c.sent, static_cast<int>(left));
            if (r <= 0) {
                int e = SSL_get_error(c.ssl, static_cast<int>(r));
                if (e == SSL_ERROR_WANT_READ) return 0;
                if (e == SSL_ERROR_WANT_WRITE) {
                    c.wants_write = true;
                    return 0;
                }
                report_failure(c, "TLS write failed");
                return -1;
            }
        } else {
            r = ::send(c.fd, c.queue.data() + c.sent, left, MSG_NOSIGNAL);
            if (r < 0) {
                if (errno == EAGAIN || errno == EWOULDBLOCK) {
                    c.wants_write = true;
                    return 0;
                }
                if (errno == EINTR) continue;
                report_failure(c, std::string("write failed: ") + strerror(errno));
                return -1;
            }
        }
        c.sent += static_cast<size_t>(r);
    }
    // A queue that held a burst gives its memory back.
    if (c.queue.capacity() > 65536) std::string().swap(c.queue);
    else c.queue.clear();
    c.sent = 0;
    c.drain_by = 0;
    c.wants_write = false;
    return 0;
}

int SipTransport::open_connection(const sockaddr_in& dest, const std::string& host) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    prepare_stream(fd);
    int r = connect(fd, reinterpret_cast<const sockaddr*>(&dest), sizeof dest);
    if (r < 0 && errno != EINPROGRESS) {
        close(fd);
        return -1;
    }
    auto c = std::make_unique<Connection>();
    c->id = next_id_++;
    c->fd = fd;
    c->peer = dest;
    c->outgoing = true;
    c->host = host;
    c->connecting = r < 0;  // finished in poll(); what is sent meanwhile is queued
    c->opened = c->active = now_ms();
    if (protocol_ == SipProtocol::tls) {
        // The handshake goes on in poll(), so a peer served by the same thread is not blocked.
        if (setup_tls_context() < 0) return -1;
        c->ssl = SSL_new(client_ctx_);
        SSL_set_fd(c->ssl, fd);
        if (tls_.verify && !host.empty()) SSL_set1_host(c->ssl, host.c_str());
        if (!host.empty() && !is_address(host)) SSL_set_tlsext_host_name(c->ssl, host.c_str());
        SSL_set_connect_state(c->ssl);
        // Refused already (the server answered before we looked): reported by take_failures()
        // like a refusal seen later, so the request waiting on it fails the same way.
        if (!c->connecting) {
            c->handshaking = true;
            if (handshake(*c) < 0) return c->id;
        }
    }
    int id = c->id;
    conns_[id] = std::move(c);
    return id;
}

int SipTransport::send(const sockaddr_in& dest, const std::string& data, int conn,
                       const std::string& host) {
    MutexLock lock(mutex_);
    if (fd_ < 0) return -1;
    if (protocol_ == SipProtocol::udp) {
        ssize_t r = sendto(fd_, data.data(), data.size(), 0,
                           reinterpret_cast<const sockaddr*>(&dest), sizeof dest);
        return r == static_cast<ssize_t>(data.size()) ? 0 : -1;
    }
    auto it = conns_.find(conn);
    if (it == conns_.end()) {
        it = conns_.end();
        for (auto i = conns_.begin(); i != conns_.end(); ++i)
            if (same_peer(i->second->peer, dest)) it = i;
    }
    if (it == conns_.end()) {
        int id = open_connection(dest, host);
        if (id < 0) return -1;
        it = conns_.find(id);
        if (it == conns_.end()) return id;  // its handshake failed at once
    }
    int id = it->first;
    Connection& c = *it->second;
    if (c.queued() + data.size() > max_queued) {
        report_failure(c, "the peer does not take its messages");
        close_connection(id);
        return -1;
    }
    long now = now_ms();
    if (c.sent > c.queue.size() / 2) {  // what went out is dropped from the front now and then
        c.queue.erase(0, c.sent);
        c.sent = 0;
    }
    if (!c.queued()) c.drain_by = now + drain_timeout_ms;
    c.queue += data;
    c.active = now;
    if (flush(c) < 0) {
        close_connection(id);
        return -1;
    }
    return id;
}

void SipTransport::expire(const std::function<bool(int conn)>& busy) {
    MutexLock lock(mutex_);
    long now = now_ms();
    std::vector<int> gone;
    for (auto& [id, c] : conns_) {
        const char* why = nullptr;
        if (c->connecting && now - c->opened >= connect_timeout_ms) why = "connect timed out";
        else if (c->handshaking && now - c->opened >= handshake_timeout_ms) why = "TLS handshake timed out";
        else if (c->drain_by && now >= c->drain_by) why = "the peer does not take its messages";
        if (why) {
            report_failure(*c, why);
            gone.push_back(id);
        } else if (!c->outgoing && now - c->active >= idle_ms_) {
            // One in use is asked again only after another idle time.
            if (busy && busy(id)) c->active = now;
            else gone.push_back(id);
        }
    }
    for (int id : gone) close_connection(id);
    evict_idle(busy, now);
}

// Above the cap the accepted connections idle longest make room: a host that holds many
// open and silent cannot lock out new peers. Ours, and those in use, stay.
void SipTransport::evict_idle(const std::function<bool(int conn)>& busy, long now) {
    if (conns_.size() <= max_connections) return;
    std::vector<std::pair<long, int>> idle;
    for (auto& [id, c] : conns_)
        if (!c->outgoing) idle.emplace_back(c->active, id);
    std::sort(idle.begin(), idle.end());
    for (auto& [active, id] : idle) {
        if (conns_.size() <= max_connections) break;
        if (busy && busy(id)) {
            conns_[id]->active = now;
            continue;
        }
        close_connection(id);
        ++dropped_;
    }
}

void SipTransport::close_connection(int id) { conns_.erase(id); }

void SipTransport::reset_connections() {
    MutexLock lock(mutex_);
    conns_.clear();
}

bool SipTransport::has_connection(int conn) {
    MutexLock lock(mutex_);
    return conns_.count(conn) > 0;
}

size_t SipTransport::connection_count() {
    MutexLock lock(mutex_);
    return conns_.size();
}

size_t SipTransport::queued_bytes() {
    MutexLock lock(mutex_);
    size_t n = 0;
    for (auto& [id, c] : conns_) n += c->queued();
    return n;
}

}  // namespace orvik::sip
