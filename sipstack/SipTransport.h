// The sockets of one SIP context: a UDP socket, or a TCP/TLS listener with one connection per
// peer. Received bytes come out as whole messages with the peer address and the connection.
#pragma once

#include <netinet/in.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/Mutex.h"

typedef struct ssl_ctx_st SSL_CTX;

namespace orvik::sip {

enum class SipProtocol { udp, tcp, tls };

struct SipPacket {
    std::string data;
    sockaddr_in from{};
    int conn = 0;  // connection id for TCP/TLS, 0 for UDP
};

// An outgoing connection that broke before its peer was verified, and why.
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
    explicit SipTransport(SipProtocol protocol);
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
    // `host` when verification is on). Returns the connection id used (0 for UDP), -1 on failure.
    int send(const sockaddr_in& dest, const std::string& data, int conn, const std::string& host);
    // Appends the sockets poll() waits on: the UDP or listening socket and each connection's.
    void poll_fds(std::vector<int>& out);
    // Closes every TCP/TLS connection.
    void reset_connections();
    size_t connection_count();
    bool has_connection(int conn);
    // Outgoing TLS connections whose handshake failed since the last call.
    std::vector<SipConnectionFailure> take_failures();
    // Stream frames and datagrams refused as malformed, peers disconnected for abuse.
    unsigned long dropped() const { return dropped_; }

private:
    struct Connection;
    int open_connection(const sockaddr_in& dest, const std::string& host);
    void close_connection(int id);
    int read_connection(Connection& c, std::vector<SipPacket>& out);
    int write_all(Connection& c, const std::string& data);
    int handshake(Connection& c);
    void handshake_failed(Connection& c);
    int setup_tls_context();

    SipProtocol protocol_;
    SipTlsOptions tls_;
    SSL_CTX* server_ctx_ = nullptr;
    SSL_CTX* client_ctx_ = nullptr;
    int fd_ = -1;
    int port_ = 0;
    int next_id_ = 1;
    std::map<int, std::unique_ptr<Connection>> conns_;
    std::vector<SipConnectionFailure> failures_;
    Mutex mutex_;  // no method runs another of this class while holding it
    unsigned long dropped_ = 0;
    std::vector<char> datagram_;  // one receive buffer, not one of 64 KiB per datagram
};

}  // namespace orvik::sip
