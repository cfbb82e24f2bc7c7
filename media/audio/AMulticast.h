// Receiver of a G.711 RTP audio stream sent to a multicast group (paging, announcements),
// played through the talk audio pipeline: the first packet starts it, later ones feed its
// receive queue, three seconds without a packet stop it. The group is "/sys/sip/multicast"
// ("address:port"). Driven from a select loop through add_fds and process.
#pragma once

#include <sys/select.h>

class AMulticast {
public:
    static constexpr int kDatagram = 2048;
    static constexpr int kSilenceS = 3;

    AMulticast() = default;
    ~AMulticast();
    AMulticast(const AMulticast&) = delete;
    AMulticast& operator=(const AMulticast&) = delete;

    int start();
    void add_fds(fd_set* set, int* max_fd);
    void process(fd_set* set);
    int reset();

    int m_sock = -1;
    int m_last = 0;
};

extern AMulticast g_a_multicast;
