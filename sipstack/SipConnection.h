// One TCP or TLS connection of a transport: its socket and TLS state, the framer that cuts
// what it receives into messages, and the queue of what the peer has not taken yet. Each step
// here is one non-blocking pass; SipTransport decides when to take it and what to close.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <string>
#include <vector>

#include "sipstack/SipFramer.h"

typedef struct ssl_st SSL;

namespace orvik::sip {

struct SipPacket;

class SipConnection {
public:
    // Who opened it and why: what may be closed when idle or to make room depends on it.
    enum class Origin {
        accepted,  // a peer connected to us
        ours,      // we connected to reach a next hop (registrar, proxy, talk server)
        answer,    // we connected to send an answer where the request's Via said
    };

    SipConnection(int id, int fd, const sockaddr_in& peer, Origin origin, long now);
    ~SipConnection();
    SipConnection(const SipConnection&) = delete;
    SipConnection& operator=(const SipConnection&) = delete;

    // Closed when idle with nothing on it, and when a cap needs room; ours stay.
    bool evictable() const { return origin != Origin::ours; }
    // We connected: failures on it are logged and fail what waits on it.
    bool outgoing() const { return origin != Origin::accepted; }
    size_t queued() const { return queue_.size() - sent_; }
    short events() const;

    // One turn in poll(): finish the connect or handshake, read what came (at most `budget`
    // bytes, taken off it), write what the socket takes. -1 when the connection must be
    // closed; `failure` then says why, or is empty when nothing waits to hear it (the peer hung
    // up, an accepted handshake failed). `malformed`: the peer sent what no framing allows.
    int service(short revents, std::vector<SipPacket>& out, size_t& budget, bool& malformed);
    // TLS: the next handshake step, for a connect that completed at once.
    int handshake();
    // Puts `data` behind what is queued and writes what the socket takes; -1 when it broke.
    int queue_message(const std::string& data, long now);
    // Closes under what waits on it: logged when the connection is ours (an accepted one is
    // anybody's), and kept in `failure` for the transport to report.
    void fail(const std::string& reason);

    const int id;
    const int fd;
    const sockaddr_in peer;
    const Origin origin;
    SSL* ssl = nullptr;
    std::string host;          // the name an outgoing TLS connection verifies
    bool connecting = false;   // outgoing connect not finished
    bool handshaking = false;  // TLS: what is sent meanwhile waits in the queue
    bool more = false;         // TLS holds received bytes the read budget left
    long opened = 0;
    long active = 0;    // last message either way
    long drain_by = 0;  // when the queue must be empty; 0 while it is
    std::string failure;

private:
    int finish_connect();
    int read(std::vector<SipPacket>& out, size_t& budget, bool& malformed);
    int flush();
    // After a TLS read or write that returned `r` <= 0: it only waits for the socket.
    bool tls_waits(int r);

    SipFramer framer_;
    bool wants_write_ = false;  // the last write or TLS step waits for the socket to take more
    std::string queue_;         // from sent_ on: written by us, not taken by the peer yet
    size_t sent_ = 0;
};

}  // namespace orvik::sip
