#include "media/audio/AMulticast.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "base/SysConfig.h"
#include "media/audio/AudioDecoder.h"
#include "media/audio/AudioEncoder.h"
#include "media/audio/OrvikAudio.h"
#include "media/rtp/PayloadDesc.h"
#include "media/rtp/RtpHeader.h"

AMulticast::AMulticast(SysConfig& config, OrvikAudio& audio, AudioDecoder& decoder, AudioEncoder& encoder)
    : m_config(config), m_audio(audio), m_decoder(decoder), m_encoder(encoder) {}

AMulticast::~AMulticast() {
    if (m_sock >= 0) close(m_sock);
}

int AMulticast::start() {
    if (m_sock >= 0) return 0;
    const SysConfig::Snapshot cfg = m_config.snapshot();
    char text[sizeof(cfg->sip_multicast)];
    snprintf(text, sizeof(text), "%s", cfg->sip_multicast);
    char* colon = strchr(text, ':');
    in_addr group{};
    char* end = nullptr;
    long port = colon ? strtol(colon + 1, &end, 10) : 0;
    if (colon) *colon = '\0';
    // A group that is no multicast address or a port out of range would bind to something else.
    if (!colon || inet_pton(AF_INET, text, &group) != 1 || !IN_MULTICAST(ntohl(group.s_addr)) || end == colon + 1 ||
        *end != '\0' || port < 1 || port > 65535) {
        fprintf(stderr, "AMulticast::start bad group \"%s\"\n", cfg->sip_multicast);
        return -1;
    }
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    if (s < 0) {
        perror("AMulticast::start socket");
        return -1;
    }
    int one = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(uint16_t(port));
    if (bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) < 0) {
        // A busy port leaves paging off; the daemon's calls go on.
        perror("AMulticast::start bind");
        close(s);
        return -1;
    }
    ip_mreq mreq{};
    mreq.imr_multiaddr = group;
    mreq.imr_interface.s_addr = htonl(INADDR_ANY);
    if (setsockopt(s, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof(mreq)) < 0)
        perror("AMulticast::start IP_ADD_MEMBERSHIP");
    m_sock = s;
    return 0;
}

void AMulticast::add_fds(fd_set* set, int* max_fd) {
    if (m_sock < 0) return;
    FD_SET(m_sock, set);
    if (m_sock > *max_fd) *max_fd = m_sock;
}

void AMulticast::process(fd_set* set) {
    if (m_sock >= 0 && FD_ISSET(m_sock, set)) {
        uint8_t buf[kDatagram];
        // The datagram's full length: a cut one would have its padding count read from the middle.
        ssize_t n = recv(m_sock, buf, sizeof(buf), MSG_TRUNC);
        // Only whole RTP packets are taken: anything else on the port is dropped.
        RtpHeader h;
        if (n > 0 && n <= ssize_t(sizeof(buf)) && RtpHeader::read(buf, long(n), RtpHeader::kWire, &h)) {
            if (m_audio.m_running == 0) {
                int type = h.payload_type;
                m_decoder.clear_payloads();
                auto* pd = new PayloadDesc;
                pd->type = type;
                pd->set_rtpmap(type == 8 ? "PCMA/8000/1" : "PCMU/8000/1");
                if (m_decoder.add_payload(pd) < 0) delete pd;
                m_decoder.select_payload(type);
                m_encoder.select(type);
                m_audio.start_talk();
            } else if (h.len > 0) {
                m_audio.write_rx(h.payload, h.len);
            }
            m_last = int(time(nullptr));
        }
    }
    int now = int(time(nullptr));
    if (m_last != 0 && abs(now - m_last) >= kSilenceS) {
        m_last = 0;
        if (m_audio.m_running != 0) m_audio.stop();
    }
}

int AMulticast::reset() {
    // The socket is closed, not only forgotten: a later start binds the port again.
    if (m_sock >= 0) close(m_sock);
    m_sock = -1;
    m_last = 0;
    return -1;
}
