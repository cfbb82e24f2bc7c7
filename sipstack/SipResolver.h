// Host names looked up away from the SIP context's lock: one worker thread, started with the
// first name, asks the system resolver and hands the answers back. A context never waits on
// DNS while it holds its lock; what needs a name waits for its answer instead.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace orvik::sip {

struct SipAnswer {
    std::string host;
    bool found = false;
    in_addr addr{};
};

class SipResolver {
public:
    // `on_answer` runs on the worker after each answer, with no lock of ours held.
    explicit SipResolver(std::function<void()> on_answer);
    ~SipResolver();
    SipResolver(const SipResolver&) = delete;
    SipResolver& operator=(const SipResolver&) = delete;

    // Queues a look-up unless the same name is already being looked up.
    void ask(const std::string& host);
    bool has_answers() const { return ready_.load(std::memory_order_acquire); }
    std::vector<SipAnswer> take_answers();

private:
    void run();

    std::function<void()> on_answer_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::string> queue_;
    std::set<std::string> asked_;
    std::vector<SipAnswer> answers_;
    std::atomic<bool> ready_{false};
    bool quit_ = false;
    std::thread thread_;
};

}  // namespace orvik::sip
