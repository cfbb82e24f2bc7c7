#include "sipstack/SipTransport.h"

#include "base/monotonic_clock.h"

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

// Bytes taken from all connections per poll: peers that send without pause cannot keep the
// loop from the others. The connections take turns at the first place.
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

long now_ms() { return static_cast<long>(monotonic_ms()); }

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
        SipConnection* c = conns_.find(ids[i]);
        if (!c) continue;
        short revents = fds[i].revents;
        if (c->more) revents |= POLLIN;
        bool malformed = false;
        if (revents && c->service(revents, out, budget, malformed) < 0) close_connection(ids[i]);
        if (malformed) ++dropped_;
    }
    return static_cast<int>(out.size() - before);
}

bool SipTransport::accept_connection() {
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    int cfd = accept(fd_, reinterpret_cast<sockaddr*>(&peer), &len);
    if (cfd < 0) return false;
    // Above the cap expire() closes the longest idle; this keeps descriptors until it runs.
    // One address past its share is refused at once: it cannot crowd out the others.
    if (conns_.size() >= max_connections + accept_burst || !conns_.accepts(peer)) {
        close(cfd);
        ++dropped_;
        return true;
    }
    prepare_stream(cfd);
    auto c = std::make_unique<SipConnection>(next_id_++, cfd, peer, SipConnection::Origin::accepted, now_ms());
    if (protocol_ == SipProtocol::tls) {
        c->ssl = SSL_new(server_ctx_);
        SSL_set_fd(c->ssl, cfd);
        SSL_set_accept_state(c->ssl);
        c->handshaking = true;
    }
    conns_.add(std::move(c));
    return true;
}

std::vector<SipConnectionFailure> SipTransport::take_failures() {
    MutexLock lock(mutex_);
    std::vector<SipConnectionFailure> out;
    out.swap(failures_);
    return out;
}

// A new outgoing connection, in the table; null when it could not be begun. A TLS server
// that refused at once leaves it closed and reported, as a refusal seen later would.
SipConnection* SipTransport::open_connection(const sockaddr_in& dest, const std::string& host, bool answer) {
    if (protocol_ == SipProtocol::tls && setup_tls_context() < 0) return nullptr;
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return nullptr;
    prepare_stream(fd);
    int r = connect(fd, reinterpret_cast<const sockaddr*>(&dest), sizeof dest);
    if (r < 0 && errno != EINPROGRESS) {
        close(fd);
        return nullptr;
    }
    auto origin = answer ? SipConnection::Origin::answer : SipConnection::Origin::ours;
    auto owned = std::make_unique<SipConnection>(next_id_++, fd, dest, origin, now_ms());
    SipConnection* c = owned.get();
    conns_.add(std::move(owned));
    c->host = host;
    c->connecting = r < 0;  // finished in poll(); what is sent meanwhile is queued
    if (protocol_ == SipProtocol::tls) {
        // The handshake goes on in poll(), so a peer served by the same thread is not blocked.
        c->ssl = SSL_new(client_ctx_);
        SSL_set_fd(c->ssl, fd);
        if (tls_.verify && !host.empty()) SSL_set1_host(c->ssl, host.c_str());
        if (!host.empty() && !is_address(host)) SSL_set_tlsext_host_name(c->ssl, host.c_str());
        SSL_set_connect_state(c->ssl);
        if (!c->connecting) {
            c->handshaking = true;
            if (c->handshake() < 0) {
                close_connection(c->id);
                return nullptr;
            }
        }
    }
    return c;
}

int SipTransport::send(const sockaddr_in& dest, const std::string& data, int conn, const std::string& host,
                       bool answer) {
    MutexLock lock(mutex_);
    if (fd_ < 0) return -1;
    if (protocol_ == SipProtocol::udp) {
        ssize_t r = sendto(fd_, data.data(), data.size(), 0,
                           reinterpret_cast<const sockaddr*>(&dest), sizeof dest);
        return r == static_cast<ssize_t>(data.size()) ? 0 : -1;
    }
    SipConnection* c = conns_.find(conn);
    if (!c) c = conns_.find_peer(dest);
    if (!c) {
        int id = next_id_;
        c = open_connection(dest, host, answer);
        if (!c) return next_id_ > id ? id : -1;  // a refused handshake is reported on its id
    }
    int id = c->id;
    bool fits = true;
    for (int victim : conns_.make_room(*c, data.size())) {
        conns_.find(victim)->fail("the peer does not take its messages");
        close_connection(victim);
        fits = fits && victim != id;
    }
    if (!fits) return -1;
    if (c->queue_message(data, now_ms()) < 0) {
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
            c->fail(why);
            gone.push_back(id);
        } else if (c->evictable() && now - c->active >= idle_ms_) {
            // One in use is asked again only after another idle time.
            if (busy && busy(id)) c->active = now;
            else gone.push_back(id);
        }
    }
    for (int id : gone) close_connection(id);
    // Above a cap the connections idle longest make room: a host that holds many open and
    // silent, or makes us open many to it, cannot lock out new peers.
    for (int id : conns_.over_caps(busy, now)) {
        close_connection(id);
        ++dropped_;
    }
}

void SipTransport::close_connection(int id) {
    SipConnection* c = conns_.find(id);
    if (c && !c->failure.empty()) failures_.push_back({id, c->failure});
    conns_.erase(id);
}

void SipTransport::reset_connections() {
    MutexLock lock(mutex_);
    conns_.clear();
}

bool SipTransport::has_connection(int conn) {
    MutexLock lock(mutex_);
    return conns_.find(conn) != nullptr;
}

size_t SipTransport::connection_count() {
    MutexLock lock(mutex_);
    return conns_.size();
}

size_t SipTransport::queued_bytes() {
    MutexLock lock(mutex_);
    return conns_.queued_bytes();
}

}  // namespace orvik::sip
