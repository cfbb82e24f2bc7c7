// Host names looked up away from the SIP context's lock: one worker thread, started with the
// first name, asks the system resolver and hands the answers back. A context never waits on
// DNS while it holds its lock; what needs a name waits for its answer instead.
#pragma once

#include <netinet/in.h>

#include <memory>
#include <string>
#include <vector>

namespace orvik::sip {

struct SipAnswer {
    std::string host;
    bool found = false;
    in_addr addr{};
};

class SipResolver {
public:
    // Each answer is announced on `wake_fd` (an eventfd, duplicated: the caller keeps its own).
    explicit SipResolver(int wake_fd);
    // Returns at once: a look-up still running ends on its own and its answer is dropped.
    ~SipResolver();
    SipResolver(const SipResolver&) = delete;
    SipResolver& operator=(const SipResolver&) = delete;

    // Queues a look-up unless the same name is already being looked up.
    void ask(const std::string& host);
    bool has_answers() const;
    std::vector<SipAnswer> take_answers();

private:
    struct State;
    static void run(std::shared_ptr<State> state);

    std::shared_ptr<State> state_;
};

}  // namespace orvik::sip
