/*
 * Local media server on 127.0.0.1. start opens TCP listeners for the camera's and the far end's
 * video, UDP sockets for talk audio and the media feed, and a thread running process. process
 * selects with a kSelectMs timeout: it files accepted clients into four-entry tables, hands
 * received datagrams to m_links, and pumps prompt_process on every pass. send_video and
 * send_remote_video, called from other threads, send each buffer to every active client of a
 * table, drop failures, and tell m_links when nobody took it. The destructor stops and joins the
 * thread before closing anything.
 */
#include "media/files/AvStreamer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "base/ThreadNames.h"


namespace {
const char kThreadName[] = "orvik_avs_thread";

sockaddr_in loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// A listening TCP socket on the loopback; -1 after printing the failing step's message.
int listen_on(int port, const char* e_socket, const char* e_opt, const char* e_bind, const char* e_listen) {
    // The caller gets -1 both when socket() fails and when a later step fails after closing the
    // descriptor.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        fprintf(stderr, "%s", e_socket);
        return -1;
    }
    int one = 1;
    const char* err = nullptr;
    sockaddr_in a = loopback(port);
    // SO_REUSEADDR lets a restarted server bind while old connections linger; the backlog is 5.
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) err = e_opt;
    else if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) err = e_bind;
    else if (listen(fd, 5) != 0) err = e_listen;
    if (err) {
        fprintf(stderr, "%s", err);
        ::close(fd);
        return -1;
    }
    return fd;
}

// Returns -1 when socket() fails and -2 when bind fails, so start can tell the two apart.
int udp_on(int port) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in a = loopback(port);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -2;
    }
    return fd;
}
}  // namespace

// One 512 KiB receive buffer, used only by the server thread.
AvStreamer::AvStreamer(ThreadNames& thread_names) : m_buf(new uint8_t[kBufBytes]), m_thread_names(thread_names) {}

// Joined before the sockets close, so process never selects on a closed descriptor; it sees m_quit
// within one select timeout.
AvStreamer::~AvStreamer() {
    if (m_started) {
        m_quit = 1;
        m_thread.join();
    }
    close_all();
}

// Each descriptor is reset to -1, so a second call closes nothing twice; taken client entries are
// released too.
void AvStreamer::close_all() {
    for (int* fd : {&m_video, &m_ex_video, &m_audio, &m_feed}) {
        if (*fd >= 0) ::close(*fd);
        *fd = -1;
    }
    for (stream_client* table : {m_video_clients, m_ex_video_clients}) {
        for (int i = 0; i < kClients; ++i) {
            if (table[i].active) release_client(table[i]);
        }
    }
}

void AvStreamer::set_links(AvStreamerLinks* links) { m_links = links ? links : &m_no_links; }

// A second call does nothing once started. A failure on the far-end listener also closes the
// camera listener. Failures on the UDP sockets are not fatal.
int AvStreamer::start() {
    if (m_started) return 0;
    m_video = listen_on(kVideoPort, "AvStreamer::start socket() error!\r\n",
                        "AvStreamer::start setsockopt(m_video) error!\n", "AvStreamer::start bind(m_video) error!\r\n",
                        "AvStreamer::start listen() error!\r\n");
    if (m_video < 0) return -1;
    m_ex_video = listen_on(kRemoteVideoPort, "avStreamer::start socket() error!\r\n",
                           "avStreamer::start setsockopt() error!\n", "avStreamer::start bind(m_ex_video) error!\r\n",
                           "avStreamer::start listen(m_ex_video) error!\r\n");
    if (m_ex_video < 0) {
        ::close(m_video);
        m_video = -1;
        return -1;
    }
    m_audio = udp_on(kAudioInPort);
    if (m_audio < 0) {
        // Without its port the socket still sends; it only hears nothing.
        if (m_audio == -2) m_audio = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        else m_audio = -1;
    }
    m_feed = udp_on(kFeedPort);
    if (m_feed == -2) fprintf(stderr, "AvStreamer::start MediaFeed bind() error!\r\n");
    // A -1 feed is left out of select.
    if (m_feed < 0) m_feed = -1;
    // On thread failure everything is closed and m_started stays false, so start can be tried
    // again.
    int err = m_thread.start(kThreadName, [this] { process(); }, registered_in(m_thread_names));
    if (err != 0) {
        errno = err;
        perror("AvStreamer::start pthread_create orvik_avs_thread");
        close_all();
        return -1;
    }
    m_started = true;
    return 0;
}

void AvStreamer::process() {
    while (!m_quit) {
        fd_set rd;
        FD_ZERO(&rd);
        int top = -1;
        // Descriptors are re-read on each pass; -1 entries are skipped.
        for (int fd : {m_video, m_ex_video, m_audio, m_feed}) {
            if (fd < 0) continue;
            FD_SET(fd, &rd);
            if (fd > top) top = fd;
        }
        // The timeout bounds how late m_quit is seen and how long prompt_process waits between
        // pumps.
        timeval tv{0, kSelectMs * 1000};
        int n = select(top + 1, &rd, nullptr, nullptr, &tv);
        if (n > 0) {
            if (m_video >= 0 && FD_ISSET(m_video, &rd)) accept_client(m_video, m_video_clients, false);
            if (m_ex_video >= 0 && FD_ISSET(m_ex_video, &rd)) accept_client(m_ex_video, m_ex_video_clients, true);
            if (m_audio >= 0 && FD_ISSET(m_audio, &rd)) {
                // One datagram per recv; the links receive exactly the bytes read.
                ssize_t got = recv(m_audio, m_buf.get(), kBufBytes, 0);
                if (got > 0) m_links->write_audio(m_buf.get(), int(got));
            }
            if (m_feed >= 0 && FD_ISSET(m_feed, &rd)) {
                ssize_t got = recv(m_feed, m_buf.get(), kBufBytes, 0);
                if (got > 0) m_links->write_feed(m_buf.get(), int(got));
            }
        }
        // Pumped on every pass, data or timeout.
        m_links->prompt_process();
    }
}

// The accepted socket goes into the first free entry; with all kClients entries taken it is closed
// at once.
void AvStreamer::accept_client(int listener, stream_client* clients, bool remote) {
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    int fd = accept4(listener, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    if (fd < 0) return;
    for (int i = 0; i < kClients; ++i) {
        if (clients[i].active) continue;
        // Non-blocking, so a slow client makes send come up short and get dropped instead of
        // stalling the sender.
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        // Socket first, then the mark: a sender reads the mark before the socket.
        clients[i].fd = fd;
        clients[i].active = 1;
        // The remote table announces the far end's stream; the other table announces the local
        // camera stream.
        if (remote) m_links->remote_stream_on();
        else m_links->start_stream();
        return;
    }
    ::close(fd);
}

// Only a sender clears an entry (one sender thread per table). The entry stays taken until
// its descriptor is closed and forgotten: the server thread fills any entry it sees free, and
// a client accepted in between must not lose its descriptor to our clearing.
void AvStreamer::release_client(stream_client& c) {
    ::close(c.fd);
    c.fd = -1;
    c.active = 0;
}

// Every active client must take the whole buffer. A partial send, such as 600 of 1000 bytes, drops
// that client.
bool AvStreamer::send_all(stream_client* clients, const void* buf, int len) {
    bool taken = false;
    for (int i = 0; i < kClients; ++i) {
        if (!clients[i].active) continue;
        int fd = clients[i].fd;
        // MSG_NOSIGNAL: a client gone away is dropped here, without a SIGPIPE.
        ssize_t sent = send(fd, buf, size_t(len), MSG_NOSIGNAL);
        if (sent != len) {
            release_client(clients[i]);
        } else {
            taken = true;
        }
    }
    return taken;
}

void AvStreamer::send_video(const void* buf, int len) {
    // Also fires when the table is empty, so the first frame after the last client leaves reports
    // the stop.
    if (!send_all(m_video_clients, buf, len)) m_links->stop_stream();
}

void AvStreamer::send_remote_video(const void* buf, int len) {
    if (!send_all(m_ex_video_clients, buf, len)) m_links->remote_stream_off();
}

int AvStreamer::send_audio(const void* buf, int len) {
    // Returns -1 without a socket, otherwise sendto's result.
    if (m_audio < 0) return -1;
    sockaddr_in to = loopback(kAudioOutPort);
    return int(sendto(m_audio, buf, size_t(len), 0, reinterpret_cast<sockaddr*>(&to), sizeof to));
}
