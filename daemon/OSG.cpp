/*
 * Queues snapshot files as fixed 132-byte records in a ring buffer and uploads them one at a time
 * over TCP to the talk server's address. queue() appends the path and the queue time under m_lock.
 * upload_next() takes the oldest record, makes one upload attempt and deletes the file whatever
 * the outcome. upload() connects, reads the file whole, then sends a 176-byte header followed by
 * the file bytes, with the connect and each send bounded by the 0.4 s socket time-out and the
 * whole send by a 3 s deadline.
 */
#include "daemon/OSG.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "base/SysConfig.h"
#include "base/regular_file.h"
#include "daemon/Globals.h"
#include "media/video/JpegSnapshot.h"

namespace {

// Little-endian whatever the host order: byte 0 holds the low eight bits.
void put32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}

// Sends all of len bytes before the deadline; false on an error, a stall or the deadline.
bool send_all(int fd, const uint8_t* data, size_t len, std::chrono::steady_clock::time_point deadline,
              size_t* sent) {
    // A send that waits past SO_SNDTIMEO returns -1 and ends the loop, so each call blocks at most
    // the socket time-out; *sent tells the caller how far it got.
    while (*sent < len) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        ssize_t n = send(fd, data + *sent, len - *sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        *sent += size_t(n);
    }
    return true;
}

// A connect bounded by the send time-out.
bool connect_within(int fd, const sockaddr_in& to, int timeout_ms) {
    // With SO_SNDTIMEO set, a blocking connect that runs past the time-out returns EINPROGRESS;
    // poll then waits up to timeout_ms for writability, and SO_ERROR tells whether the connect
    // succeeded.
    if (connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) return true;
    if (errno != EINPROGRESS && errno != EAGAIN && errno != EWOULDBLOCK) return false;
    pollfd p{fd, POLLOUT, 0};
    if (poll(&p, 1, timeout_ms) <= 0) return false;
    int err = 0;
    socklen_t len = sizeof err;
    return getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
}

}  // namespace

// Layout: magic at 0, total size (file plus header) at 4, the constant 1 at 8, the queue time at
// 12, the id from 16; a 10000-byte file gives 10176 at offset 4. At most 159 id bytes are copied,
// so byte 175 stays zero and the id is always terminated.
void OSG::build_header(uint8_t* out, uint32_t len, uint32_t t, const char* id) {
    memset(out, 0, kHeaderSize);
    put32(out, kMagic);
    put32(out + 4, len + kHeaderSize);
    put32(out + 8, 1);
    put32(out + 12, t);
    if (id) {
        size_t n = strnlen(id, 159);
        memcpy(out + 16, id, n);
    }
}

int OSG::queue(const char* path) {
    if (!path) return -1;
    MutexLock lock(m_lock);
    // A cut path would name another file for upload and deletion.
    if (held() < kMaxRecords && strlen(path) < sizeof(OsgRecord::path)) {
        uint8_t raw[kRecordSize] = {};
        memcpy(raw, path, strlen(path));
        uint32_t now = uint32_t(time(nullptr));
        memcpy(raw + 128, &now, 4);
        if (m_queue.write(raw, kRecordSize) == kRecordSize) return 0;
    }
    // Reached when the queue is full, the path is too long or the write fell short: no record will
    // name the file, so it is deleted here.
    unlink(path);
    return -1;
}

void OSG::upload_next() {
    uint8_t raw[kRecordSize];
    if (m_queue.read(raw, kRecordSize) != kRecordSize) return;
    OsgRecord r{};
    memcpy(r.path, raw, 128);
    // Forces a terminator even if the stored bytes lack one.
    r.path[127] = 0;
    memcpy(&r.time, raw + 128, 4);
    upload(r);
    // Deleted after the single attempt, sent or not; a failed upload is not retried.
    unlink(r.path);
}

int OSG::upload(const OsgRecord& record) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        fprintf(stderr, "OSG::upload socket() error!\n");
        return -1;
    }
    timeval tv{0, kSendTimeoutUs};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(kPort);
    // talk_server must be a dotted IPv4 address; anything else fails like a refused connect.
    if (inet_pton(AF_INET, g_sys_config.snapshot()->talk_server, &to.sin_addr) != 1 ||
        !connect_within(fd, to, kSendTimeoutUs / 1000)) {
        fprintf(stderr, "OSG::upload connect() error!\n");
        close(fd);
        return -1;
    }
    // No lingering close: the kernel finishes sending what was accepted on its own, and the
    // misc thread is not held for it.
    int rc = -1;
    // Only the snapshot that was queued: whatever another process put at its name since is
    // not waited for, and nothing larger than a snapshot is read.
    std::vector<uint8_t> data;
    int in = regular_file_open_read(record.path, false);
    if (in < 0 || regular_file_read(in, JpegSnapshot::kMaxFileBytes, &data) != 0) {
        if (errno == EFBIG)
            fprintf(stderr, "OSG::upload %s is larger than %zu bytes: not sent\n", record.path,
                    JpegSnapshot::kMaxFileBytes);
        else
            fprintf(stderr, "OSG::upload %s not read: %s\n", record.path, strerror(errno));
    } else if (!data.empty()) {
        const size_t got = data.size();
        uint8_t header[kHeaderSize];
        build_header(header, uint32_t(got), record.time, m_agent.talk_id().c_str());
        // One deadline covers header and body together.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kUploadDeadlineMs);
        size_t head_sent = 0, body_sent = 0;
        if (send_all(fd, header, kHeaderSize, deadline, &head_sent) &&
            send_all(fd, data.data(), got, deadline, &body_sent)) {
            rc = 0;
        } else {
            fprintf(stderr, "OSG::upload send() error: %zu of %zu bytes sent for %s\n", head_sent + body_sent,
                    got + kHeaderSize, record.path);
        }
    }
    if (in >= 0) close(in);
    close(fd);
    return rc;
}
