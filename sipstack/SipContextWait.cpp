// One wait on the sockets of several contexts, so a loop that serves them in turn wakes for
// a message on any of them instead of sleeping through its pauses.
#include "base/Mutex.h"
#include "sipstack/SipContext.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace orvik::sip {

int SipContext::wait_any(SipContext* const* ctxs, int n, int timeout_ms) {
    std::vector<pollfd> fds;
    std::vector<pollfd> ctx_fds;
    std::vector<size_t> wakes;  // indexes of the contexts' wake descriptors in fds
    for (int i = 0; i < n; ++i) {
        SipContext* c = ctxs[i];
        if (!c) continue;
        RecursiveMutexLock lock(c->mutex_);
        // An event already queued (by a pass that took only the first, or by another thread)
        // is waiting work as much as a datagram is.
        if (c->has_work()) return 1;
        if (c->wake_fd_ >= 0) {
            wakes.push_back(fds.size());
            fds.push_back({c->wake_fd_, POLLIN, 0});
        }
        if (!c->transport_) continue;
        ctx_fds.clear();
        c->transport_->poll_fds(ctx_fds);
        fds.insert(fds.end(), ctx_fds.begin(), ctx_fds.end());
    }
    if (fds.empty()) {
        if (timeout_ms > 0) ::poll(nullptr, 0, timeout_ms);
        return 0;
    }
    int ready;
    do {
        ready = ::poll(fds.data(), fds.size(), timeout_ms < 0 ? 0 : timeout_ms);
    } while (ready < 0 && errno == EINTR);
    // The wakes are spent here: what they announced stays queued until it is taken.
    for (size_t i : wakes) {
        uint64_t count;
        if ((fds[i].revents & POLLIN) && read(fds[i].fd, &count, sizeof count) < 0) continue;
    }
    return ready < 0 ? -1 : ready;
}

}  // namespace orvik::sip
