// The sockets of one SIP context: a UDP socket, or a TCP/TLS listener with one connection per
// peer. Received bytes come out as whole messages with the peer address and the connection.
//
// Nothing here waits for a peer: connects and TLS handshakes go on in poll(), and what a
// connection cannot take at once is queued and written when its socket is writable. A
// connection whose queue grows past max_queued, or would take the queues of all past
// max_total_queued, or does not empty within drain_timeout_ms is closed, and reported by
// take_failures() like a refused handshake. One peer address holds max_peer_connections.
#pragma once

#include <netinet/in.h>
#include <poll.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/Mutex.h"
#include "sipstack/SipConnectionTable.h"

typedef struct ssl_ctx_st SSL_CTX;

namespace orvik::sip {

enum class SipProtocol { udp, tcp, tls };

struct SipPacket {
    std::string data;
    sockaddr_in from{};
    int conn = 0;  // connection id for TCP/TLS, 0 for UDP
};

// A connection closed under requests that may wait on it (a refused handshake, a connect that
// failed, a peer that does not read), and why.
struct SipConnectionFailure {
    int conn = 0;
    std::string reason;
};

struct SipTlsOptions {
    std::string root_dir;     // trusted root certificates: every file in it, may be empty
    std::string certificate;  // server certificate (PEM); empty: a self-signed one is made
    std::string private_key;  // its key (PEM)
    bool verify = true;       // verify the server certificate on outgoing connections
};

class SipTransport {
public:
    static constexpr size_t max_connections = SipConnectionTable::max_connections;
    static constexpr size_t max_peer_connections = SipConnectionTable::max_peer_connections;
    static constexpr size_t max_queued = SipConnectionTable::max_queued;
    static constexpr size_t max_total_queued = SipConnectionTable::max_total_queued;
    static constexpr int drain_timeout_ms = 10000;    // a queue not emptied by then: peer gone
    static constexpr int connect_timeout_ms = 2000;
    static constexpr int handshake_timeout_ms = 10000;
    // An accepted connection, or one opened to answer a request, with no message this long and
    // no transaction or dialog on it.
    static constexpr int idle_close_ms = 120000;

    explicit SipTransport(SipProtocol protocol, int idle_ms = idle_close_ms);
    ~SipTransport();
    SipTransport(const SipTransport&) = delete;
    SipTransport& operator=(const SipTransport&) = delete;

    void set_tls_options(const SipTlsOptions& options);
    // Binds (and for TCP/TLS listens) on `address` ("0.0.0.0" for any) and `port` (0: any).
    int listen(const char* address, int port);
    int port() const { return port_; }
    SipProtocol protocol() const { return protocol_; }

    // Waits up to timeout_ms for input and appends every complete message to `out`.
    // Returns the number of messages, -1 when the transport is not open.
    int poll(int timeout_ms, std::vector<SipPacket>& out);
    // Sends a message. UDP leaves from the listen socket. TCP/TLS use connection `conn` when it
    // is still open, else one already open to `dest`, else a new one (verified against
    // `host` when verification is on); `answer`: a new one is opened only to answer a request
    // and is let go like an accepted one. Returns the connection id used (0 for UDP), -1 on
    // failure. The message is queued behind what the connection has not taken yet; -1 when
    // that is more than max_queued (the connection is closed). Past max_total_queued, the
    // connections holding most are closed until it fits.
    int send(const sockaddr_in& dest, const std::string& data, int conn, const std::string& host,
             bool answer = false);
    // Closes the connections that timed out (connect, handshake, a queue that does not drain)
    // and accepted or answering ones idle for idle_ms on which `busy` sees no transaction or
    // dialog; brings each peer address back to max_peer_connections and the count to
    // max_connections by closing the longest idle of those. `busy` is asked with this
    // transport's lock held, so it must not call back into it.
    void expire(const std::function<bool(int conn)>& busy);
    // Appends what poll() waits for: the UDP or listening socket and each connection's.
    void poll_fds(std::vector<pollfd>& out);
    // Closes every TCP/TLS connection.
    void reset_connections();
    size_t connection_count();
    size_t queued_bytes();  // written by us, not yet taken by the peers
    bool has_connection(int conn);
    // Connections closed under requests since the last call.
    std::vector<SipConnectionFailure> take_failures();
    // Stream frames and datagrams refused as malformed, peers disconnected for abuse.
    unsigned long dropped() const { return dropped_; }

private:
    SipConnection* open_connection(const sockaddr_in& dest, const std::string& host, bool answer);
    bool accept_connection();
    // Closes it, reporting why if something waits on it.
    void close_connection(int id);
    int setup_tls_context();

    SipProtocol protocol_;
    int idle_ms_;
    SipTlsOptions tls_;
    SSL_CTX* server_ctx_ = nullptr;
    SSL_CTX* client_ctx_ = nullptr;
    int fd_ = -1;
    int port_ = 0;
    int next_id_ = 1;
    size_t turn_ = 0;  // which connection reads first in the next poll
    SipConnectionTable conns_;
    std::vector<SipConnectionFailure> failures_;
    Mutex mutex_;  // no method runs another of this class while holding it
    unsigned long dropped_ = 0;
    std::vector<char> datagram_;  // one receive buffer, not one of 64 KiB per datagram
};

}  // namespace orvik::sip
