/*
 * Carries one connection through its non-blocking stages: finish_connect checks the socket's
 * connect result, handshake runs TLS steps until done, then each service turn reads framed
 * messages into the caller's list within a per-connection and a shared byte budget, and flush
 * writes the queue from sent_ on. Messages queued during the connect or handshake wait, since
 * flush returns early until both end. wants_write_ records whether the last step waits for the
 * socket, so events() asks poll for POLLOUT; service clears it first and only still-blocked steps
 * set it again.
 */
#include "sipstack/SipConnection.h"

#include "sipstack/SipTransport.h"

#include "base/monotonic_clock.h"

#include <arpa/inet.h>
#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <osipparser2/osip_port.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>

namespace orvik::sip {

namespace {

// Bytes taken from one connection per poll: peers that send without pause cannot keep the
// loop from the others.
constexpr size_t read_budget = 16384;
// A queue that held more than this gives its memory back once it is empty.
constexpr size_t kept_queue_capacity = 65536;

// Picks the most specific reason: a certificate verification error first, then the oldest entry of
// the TLS error queue, else a close with neither.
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

}  // namespace

// opened and active both start at now, so a new connection that stays silent ages from its
// creation.
SipConnection::SipConnection(int id, int fd, const sockaddr_in& peer, Origin origin, long now)
    : id(id), fd(fd), peer(peer), origin(origin), opened(now), active(now) {}

SipConnection::~SipConnection() {
    if (ssl) {
        if (SSL_is_init_finished(ssl)) SSL_shutdown(ssl);  // never waits: the socket does not block
        SSL_free(ssl);
        ERR_clear_error();
    }
    if (fd >= 0) close(fd);
}

short SipConnection::events() const {
    // A non-blocking connect reports its end as writability, so nothing else is asked for until
    // then.
    if (connecting) return POLLOUT;
    return static_cast<short>(POLLIN | (wants_write_ ? POLLOUT : 0));
}

void SipConnection::fail(const std::string& reason) {
    if (outgoing()) {
        char addr[INET_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, &peer.sin_addr, addr, sizeof addr);
        fprintf(stderr, "sip: connection to %s (%s:%d) closed: %s\n", host.c_str(), addr,
                ntohs(peer.sin_port), reason.c_str());
    }
    failure = reason;
}

int SipConnection::service(short revents, std::vector<SipPacket>& out, size_t& budget, bool& malformed) {
    if (connecting) return finish_connect();
    wants_write_ = false;  // each step below asks again if it still must wait
    if (handshaking) {
        if (handshake() < 0) return -1;
        // The handshake still waits: nothing is read or written this turn, and the queue keeps
        // what was sent.
        if (handshaking) return 0;
    }
    // POLLOUT also leads into read because a TLS read may have waited for the socket to take
    // bytes; a hang-up or error surfaces as a read returning -1.
    if ((revents & (POLLIN | POLLHUP | POLLERR | POLLOUT)) && read(out, budget, malformed) < 0) return -1;
    return queued() ? flush() : 0;
}

int SipConnection::finish_connect() {
    int err = 0;
    socklen_t len = sizeof err;
    // SO_ERROR holds the connect's result; a failing getsockopt is treated as that error.
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) < 0) err = errno;
    if (err != 0) {
        fail(std::string("connect failed: ") + strerror(err));
        return -1;
    }
    connecting = false;
    // Plain TCP: what was queued during the connect goes out now.
    if (!ssl) return queued() ? flush() : 0;
    handshaking = true;
    return handshake();
}

// A refusal is logged with the library's reason, and reported so the requests waiting on the
// connection fail now.
int SipConnection::handshake() {
    ERR_clear_error();
    int h = SSL_do_handshake(ssl);
    if (h == 1) {
        handshaking = false;
        wants_write_ = false;
        return queued() ? flush() : 0;
    }
    int e = SSL_get_error(ssl, h);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
        // Remembers which way the step waits, so events() adds POLLOUT only when the library must
        // write.
        wants_write_ = e == SSL_ERROR_WANT_WRITE;
        return 0;
    }
    if (outgoing()) {
        failure = tls_reason(ssl);
        char addr[INET_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, &peer.sin_addr, addr, sizeof addr);
        fprintf(stderr, "sip: TLS handshake with %s (%s:%d) failed: %s\n", host.c_str(), addr,
                ntohs(peer.sin_port), failure.c_str());
    }
    return -1;
}

bool SipConnection::tls_waits(int r) {
    // Only WANT_WRITE sets the flag; nothing here clears it, that is left to service's reset.
    int e = SSL_get_error(ssl, r);
    if (e == SSL_ERROR_WANT_WRITE) wants_write_ = true;
    return e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE;
}

int SipConnection::read(std::vector<SipPacket>& out, size_t& budget, bool& malformed) {
    char buf[16384];  // a whole TLS record, so none is left half read in the library
    more = false;
    // Stops at read_budget bytes for this connection or when the shared budget is spent; with a
    // 16384-byte budget and buffer one full read ends the turn, while a read of 10000 leaves room
    // for one more, so a turn takes under 32768 bytes.
    for (size_t taken = 0; taken < read_budget && budget > 0;) {
        ssize_t r;
        if (ssl) {
            ERR_clear_error();
            r = SSL_read(ssl, buf, sizeof buf);
            // r <= 0 is either a wait, retried on the next poll, or a close or error, which ends
            // the connection.
            if (r <= 0) return tls_waits(static_cast<int>(r)) ? 0 : -1;
        } else {
            r = recv(fd, buf, sizeof buf, 0);
            // 0 from recv: the peer closed its side.
            if (r == 0) return -1;
            if (r < 0) return (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) ? 0 : -1;
        }
        taken += static_cast<size_t>(r);
        // min keeps the shared budget at zero instead of wrapping when the last read overshoots
        // it.
        budget -= std::min(budget, static_cast<size_t>(r));
        // A refused stream is not resynchronised: the connection is dropped.
        if (framer_.feed(buf, static_cast<size_t>(r)) < 0) {
            malformed = true;
            osip_trace(__FILE__, __LINE__, OSIP_INFO2, nullptr,
                       "sip: peer %s:%d cut off: header or body too long\n",
                       inet_ntoa(peer.sin_addr), ntohs(peer.sin_port));
            return -1;
        }
        SipPacket p;
        // One read may complete several messages or none; each complete one is tagged with this
        // connection and its peer.
        while (framer_.next(p.data)) {
            p.from = peer;
            p.conn = id;
            out.push_back(p);
            // active moves only when whole messages arrive, so a peer trickling bytes without
            // completing one still ages as idle.
            active = static_cast<long>(monotonic_ms());
        }
    }
    // Decrypted bytes already taken off the socket will not wake poll again, so they are flagged
    // here.
    more = ssl && SSL_pending(ssl) > 0;
    return 0;
}

// Writes as much of the queue as the socket takes now. -1 when the connection broke.
int SipConnection::flush() {
    // Queued data waits until the connection is usable; the end of the connect or handshake
    // flushes it.
    if (connecting || handshaking) return 0;
    while (sent_ < queue_.size()) {
        // SSL_write takes an int length, so one write is capped at INT_MAX bytes.
        size_t left = std::min(queue_.size() - sent_, static_cast<size_t>(INT_MAX));
        ssize_t r;
        if (ssl) {
            ERR_clear_error();
            r = SSL_write(ssl, queue_.data() + sent_, static_cast<int>(left));
            if (r <= 0) {
                if (tls_waits(static_cast<int>(r))) return 0;
                fail("TLS write failed");
                return -1;
            }
        } else {
            // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of SIGPIPE.
            r = ::send(fd, queue_.data() + sent_, left, MSG_NOSIGNAL);
            if (r < 0) {
                if (errno == EAGAIN || errno == EWOULDBLOCK) {
                    wants_write_ = true;
                    return 0;
                }
                // Interrupted before writing anything: retry at once.
                if (errno == EINTR) continue;
                fail(std::string("write failed: ") + strerror(errno));
                return -1;
            }
        }
        sent_ += static_cast<size_t>(r);
    }
    // A queue that held a burst gives its memory back.
    if (queue_.capacity() > kept_queue_capacity) std::string().swap(queue_);
    else queue_.clear();
    sent_ = 0;
    // The queue is empty, so no drain deadline applies until the next message is queued.
    drain_by = 0;
    wants_write_ = false;
    return 0;
}

int SipConnection::queue_message(const std::string& data, long now) {
    // Compacts lazily so a steady stream does not move the tail on every message: 3000 sent of
    // 5000 erases the prefix, 2000 of 5000 leaves it.
    if (sent_ > queue_.size() / 2) {  // what went out is dropped from the front now and then
        queue_.erase(0, sent_);
        sent_ = 0;
    }
    // The drain deadline starts with the first message of an empty queue; later messages do not
    // push it back.
    if (!queued()) drain_by = now + SipTransport::drain_timeout_ms;
    queue_ += data;
    active = now;
    return flush();
}

}  // namespace orvik::sip
