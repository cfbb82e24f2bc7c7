#include "sipstack/SipResolver.h"

#include <netdb.h>
#include <pthread.h>
#include <sys/socket.h>

namespace orvik::sip {

SipResolver::SipResolver(std::function<void()> on_answer) : on_answer_(std::move(on_answer)) {}

SipResolver::~SipResolver() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        quit_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void SipResolver::ask(const std::string& host) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!asked_.insert(host).second) return;
        queue_.push_back(host);
        if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    }
    wake_.notify_one();
}

std::vector<SipAnswer> SipResolver::take_answers() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<SipAnswer> out;
    out.swap(answers_);
    ready_.store(false, std::memory_order_release);
    return out;
}

void SipResolver::run() {
    pthread_setname_np(pthread_self(), "sip-resolver");
    for (;;) {
        std::string host;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            wake_.wait(lock, [this] { return quit_ || !queue_.empty(); });
            if (quit_) return;
            host = queue_.front();
            queue_.pop_front();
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
        {
            std::lock_guard<std::mutex> lock(mutex_);
            asked_.erase(host);
            answers_.push_back(std::move(a));
            ready_.store(true, std::memory_order_release);
        }
        if (on_answer_) on_answer_();
    }
}

}  // namespace orvik::sip
