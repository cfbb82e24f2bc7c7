// Receiver of a G.711 RTP audio stream sent to a multicast group (paging, announcements),
// played through the talk audio pipeline: the first packet starts it, later ones feed its
// receive queue, three seconds without a packet stop it. The group is "/sys/sip/multicast"
// ("address:port"). Driven from a select loop through add_fds and process.
#pragma once

#include <sys/select.h>

class AudioDecoder;
class AudioEncoder;
class OrvikAudio;
class SysConfig;

class AMulticast {
public:
    static constexpr int kDatagram = 2048;
    static constexpr int kSilenceS = 3;

    // The group comes from `config`; the stream plays through `audio` with `decoder` and `encoder`.
    AMulticast(SysConfig& config, OrvikAudio& audio, AudioDecoder& decoder, AudioEncoder& encoder);
    ~AMulticast();
    AMulticast(const AMulticast&) = delete;
    AMulticast& operator=(const AMulticast&) = delete;

    int start();
    void add_fds(fd_set* set, int* max_fd);
    void process(fd_set* set);
    int reset();

    int m_sock = -1;
    int m_last = 0;

private:
    SysConfig& m_config;
    OrvikAudio& m_audio;
    AudioDecoder& m_decoder;
    AudioEncoder& m_encoder;
};
