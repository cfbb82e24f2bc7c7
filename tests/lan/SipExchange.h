#pragma once
// One SIP request from a namespace of the test's LAN to a unit, over a fresh socket or
// connection of our SIP transport, and its final response.
#include <arpa/inet.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "sipstack/SipTransport.h"
#include "tests/harness/TestSupport.h"

namespace orvik::test {

inline int sip_status_of(const std::string& res) {
    return res.compare(0, 8, "SIP/2.0 ") == 0 ? atoi(res.c_str() + 8) : -1;
}

// The value of a header line ("Via: ..."), "" when missing.
inline std::string sip_header(const std::string& msg, const std::string& name) {
    size_t at = msg.find("\r\n" + name + ":");
    if (at == std::string::npos) return "";
    at += name.size() + 3;
    while (at < msg.size() && msg[at] == ' ') ++at;
    return msg.substr(at, msg.find("\r\n", at) - at);
}

// Sends `request` from namespace `ns` (address `ip`; over UDP from `udp_port`) to the SIP port of
// `protocol` at `to_ip` (TLS without verifying the host) and returns the final response, ""
// when none came within 5 s.
inline std::string sip_exchange(const std::string& ns, const char* ip, int udp_port, orvik::sip::SipProtocol protocol,
                                const char* to_ip, const std::string& request) {
    using orvik::sip::SipProtocol;
    using namespace std::chrono_literals;
    std::string final_response;
    // Sockets belong to the namespace of the thread that makes them.
    std::thread inside([&] {
        if (!enter_named_network(ns)) return;
        orvik::sip::SipTransport t(protocol);
        orvik::sip::SipTlsOptions o;
        o.verify = false;
        t.set_tls_options(o);
        if (t.listen(ip, protocol == SipProtocol::udp ? udp_port : 0) != 0) return;
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(protocol == SipProtocol::udp ? 5060 : protocol == SipProtocol::tcp ? 5070 : 5071);
        inet_aton(to_ip, &to.sin_addr);
        if (t.send(to, request, 0, to_ip) < 0) return;
        wait_until(
            [&] {
                std::vector<orvik::sip::SipPacket> got;
                t.poll(100, got);
                for (const auto& p : got)
                    if (sip_status_of(p.data) >= 200) final_response = p.data;
                return !final_response.empty();
            },
            5000ms);
    });
    inside.join();
    return final_response;
}

}  // namespace orvik::test
