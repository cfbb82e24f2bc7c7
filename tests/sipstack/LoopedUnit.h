// A unit's SIP thread in miniature: a UDP context and a stream context (TCP or TLS) served in
// turn by one thread, one event each per pass, as the daemon's loop does. Requests are answered
// 200, calls refused 486. With the OPTIONS and INVITE texts its peers send it.
#pragma once

#include "sipstack/SipContext.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

namespace orvik::sip::test {

inline sockaddr_in loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    return a;
}

// A request from 127.0.0.1 whose answers go back on its connection (the Via names port 9).
inline std::string request(const char* method, const char* transport, int port, const std::string& id) {
    return std::string(method) + " sip:1011111@127.0.0.1:" + std::to_string(port) + " SIP/2.0\r\nVia: SIP/2.0/" +
           transport + " 127.0.0.1:9;rport;branch=z9hG4bK" + id + "\r\nFrom: <sip:p@127.0.0.1>;tag=" + id +
           "\r\nTo: <sip:1011111@127.0.0.1>\r\nCall-ID: " + id + "@peer\r\nCSeq: 1 " + method +
           "\r\nContact: <sip:p@127.0.0.1:9>\r\nMax-Forwards: 70\r\nContent-Length: 0\r\n\r\n";
}

class LoopedUnit {
public:
    explicit LoopedUnit(SipProtocol stream) {
        SipTlsOptions o;
        o.verify = false;
        streams.set_tls_options(o);
        ok = udp.listen(SipProtocol::udp, "127.0.0.1", 0) == 0 && streams.listen(stream, "127.0.0.1", 0) == 0;
        thread_ = std::thread([this] { run(); });
    }
    ~LoopedUnit() {
        quit_ = true;
        thread_.join();
    }
    LoopedUnit(const LoopedUnit&) = delete;
    LoopedUnit& operator=(const LoopedUnit&) = delete;

    SipContext udp, streams;
    bool ok = false;

private:
    void run() {
        SipContext* all[2] = {&udp, &streams};
        while (!quit_) {
            int events = 0;
            for (SipContext* c : all) {
                auto e = c->wait_event(0, 0);
                if (!e && SipContext::wait_any(all, 2, 10) > 0) e = c->wait_event(0, 0);
                if (!e) continue;
                ++events;
                if (e->type == message_new) c->message_send_answer(e->tid, 200, nullptr);
                else if (e->type == call_invite) c->call_send_answer(e->tid, 486, nullptr);
                else c->default_action(*e);
            }
            if (events == 0) SipContext::wait_any(all, 2, 20);
        }
    }
    std::atomic<bool> quit_{false};
    std::thread thread_;
};

}  // namespace orvik::sip::test
