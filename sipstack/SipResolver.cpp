#include "sipstack/SipResolver.h"

#include <netdb.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <thread>

namespace orvik::sip {

// Shared with the worker, which may outlive its resolver while the system resolver waits.
struct SipResolver::State {
    ~State() {
        if (wake_fd >= 0) close(wake_fd);
    }
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::string> queue;
    std::set<std::string> asked;
    std::vector<SipAnswer> answers;
    std::atomic<bool> ready{false};
    bool quit = false;
    bool started = false;
    int wake_fd = -1;
};

SipResolver::SipResolver(int wake_fd) : state_(std::make_shared<State>()) {
    state_->wake_fd = wake_fd >= 0 ? dup(wake_fd) : -1;
}

SipResolver::~SipResolver() {
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->quit = true;
    }
    state_->wake.notify_all();
}

void SipResolver::ask(const std::string& host) {
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        if (!state_->asked.insert(host).second) return;
        state_->queue.push_back(host);
        if (!state_->started) {
            std::thread(run, state_).detach();
            state_->started = true;
        }
    }
    state_->wake.notify_one();
}

bool SipResolver::has_answers() const { return state_->ready.load(std::memory_order_acquire); }

std::vector<SipAnswer> SipResolver::take_answers() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    std::vector<SipAnswer> out;
    out.swap(state_->answers);
    state_->ready.store(false, std::memory_order_release);
    return out;
}

void SipResolver::run(std::shared_ptr<State> s) {
    pthread_setname_np(pthread_self(), "sip-resolver");
    for (;;) {
        std::string host;
        {
            std::unique_lock<std::mutex> lock(s->mutex);
            s->wake.wait(lock, [&] { return s->quit || !s->queue.empty(); });
            if (s->quit) return;
            host = s->queue.front();
            s->queue.pop_front();
        }
        SipAnswer a;
        a.host = host;
        addrinfo hints{};
        hints.ai_family = AF_INET;
        addrinfo* res = nullptr;
        if (getaddrinfo(host.c_str(), nullptr, &hints, &res) == 0 && res) {
            a.found = true;
            a.addr = reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr;
            freeaddrinfo(res);
        }
        std::lock_guard<std::mutex> lock(s->mutex);
        if (s->quit) return;
        s->asked.erase(host);
        s->answers.push_back(std::move(a));
        s->ready.store(true, std::memory_order_release);
        uint64_t one = 1;
        if (s->wake_fd >= 0 && write(s->wake_fd, &one, sizeof one) < 0) continue;
    }
}

}  // namespace orvik::sip
