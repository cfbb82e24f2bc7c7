// Names looked up away from the SIP context's lock and away from whoever drives the context:
// a few worker threads, started as names come, ask the hosts file and the name servers
// (c-ares) for every IPv4 address of a name and how long it holds, and for SRV records, and
// hand the answers back. Nothing that calls in here ever waits for DNS; what needs a name
// waits for its answer instead.
#pragma once

#include <netinet/in.h>

#include <memory>
#include <string>
#include <vector>

namespace orvik::sip {

// The first record of an SRV answer, in answer order, and its target's address.
struct SipService {
    std::string target;
    int port = 0;
    int priority = 0;
    int weight = 0;
    bool has_address = false;
    in_addr address{};
    std::string error;  // when no record was found: why
    bool unanswered = false;  // ... and that was because no name server answered
};

struct SipAnswer {
    std::string name;      // the host, or the SRV query name
    bool service = false;  // an SRV question
    bool found = false;
    // Nothing was learned about the name: no server answered in time, or it failed.
    bool temporary = false;
    in_addr addr{};          // address questions: the first address
    std::vector<in_addr> addrs;  // ... and all of them
    int ttl = -1;            // ... kept this many seconds by the name servers' word (-1: none)
    SipService record;       // service questions
    std::string error;       // why nothing was found, for the log
};

class SipResolver {
public:
    // Look-ups that may run at once: one slow name does not hold up the others.
    static constexpr int kMaxWorkers = 4;

    // Each answer is announced on `wake_fd` (an eventfd, duplicated: the caller keeps its own).
    explicit SipResolver(int wake_fd);
    // Returns at once: a look-up still running ends on its own and its answer is dropped.
    ~SipResolver();
    SipResolver(const SipResolver&) = delete;
    SipResolver& operator=(const SipResolver&) = delete;

    // Queues a look-up of the host's IPv4 address unless it is already being looked up.
    void ask(const std::string& host);
    // Queues an SRV look-up of `name` ("_sip._udp.example.com") unless one is running.
    void ask_service(const std::string& name);
    bool has_answers() const;
    std::vector<SipAnswer> take_answers();

private:
    struct State;
    void queue(const std::string& name, bool service);
    static void run(std::shared_ptr<State> state);

    std::shared_ptr<State> state_;
};

}  // namespace orvik::sip
