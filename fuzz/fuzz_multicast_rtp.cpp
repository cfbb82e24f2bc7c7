// One datagram to the multicast audio receiver, as it would arrive from the LAN.
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "daemon/Globals.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_DGRAM, 0, sv) != 0) return 0;
    static AMulticast rx{g_sys_config, g_orvik_audio, g_audio_decoder, g_audio_encoder};
    rx.m_sock = sv[0];
    if (size > 0) (void)!write(sv[1], data, size);
    fd_set set;
    FD_ZERO(&set);
    int max_fd = -1;
    rx.add_fds(&set, &max_fd);
    if (size > 0) rx.process(&set);
    rx.reset();
    close(sv[1]);
    g_orvik_audio.m_rx.clear();
    return 0;
}
