/*
 * Answers address and SRV questions on detached worker threads that share one State with the
 * resolver. queue records each question in a set, so a question already pending is not queued
 * twice, and it starts a worker when queued questions outnumber idle workers, up to kMaxWorkers.
 * For each look-up a worker opens its own c-ares channel and drives it to its end with poll. It
 * then appends the answer under the mutex, raises the atomic ready flag and writes to the
 * duplicated eventfd. The owner sees has_answers or the eventfd and takes the whole batch with
 * take_answers; destroying the resolver only sets quit, which each worker sees on its next wake or
 * when its look-up ends.
 */
#include "sipstack/SipResolver.h"

#include <ares.h>
#include <poll.h>
#include <resolv.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>
#include <utility>

#include "base/Mutex.h"
#include "base/Thread.h"

namespace orvik::sip {

namespace {

// DNS class and record type handed to ares_query for the SRV question.
constexpr int kClassIn = 1;
constexpr int kTypeSrv = 33;

// Filled by on_srv_answer while run_channel drives the channel; if the callback never sets it, the
// question reads as not found.
struct SrvQuery {
    int status = ARES_ENOTFOUND;
    bool found = false;
    SipService record;
};

void on_srv_answer(void* arg, int status, int, unsigned char* answer, int length) {
    auto* q = static_cast<SrvQuery*>(arg);
    q->status = status;
    if (status != ARES_SUCCESS) return;
    ares_srv_reply* reply = nullptr;
    int rc = ares_parse_srv_reply(answer, length, &reply);
    // The answer arrived but could not be parsed: the parse error replaces the status, so
    // look_up_service reports it.
    if (rc != ARES_SUCCESS) {
        q->status = rc;
        return;
    }
    // The first record as the server listed it; priority and weight are only reported.
    if (reply && reply->host) {
        q->found = true;
        q->record.target = reply->host;
        q->record.port = reply->port;
        q->record.priority = reply->priority;
        q->record.weight = reply->weight;
    }
    // The fields were copied out (the target into a std::string) before the reply is freed.
    ares_free_data(reply);
}

// c-ares gives up as the system resolver does: the resolv.conf "timeout" and "attempts"
// apply to both kinds of look-up (c-ares reads neither itself).
void system_resolver_timing(int& timeout_ms, int& tries) {
    struct __res_state st;
    memset(&st, 0, sizeof st);
    // When res_ninit fails the caller's defaults stay in place.
    if (res_ninit(&st) != 0) return;
    // retrans is in seconds: "timeout:3" in resolv.conf gives 3000 ms.
    if (st.retrans > 0) timeout_ms = st.retrans * 1000;
    if (st.retry > 0) tries = st.retry;
    res_nclose(&st);
}

// Runs the channel's queries to their end on this thread.
void run_channel(ares_channel channel) {
    // Each pass asks c-ares which sockets it is waiting on and polls them until its next time-out.
    for (;;) {
        ares_socket_t socks[ARES_GETSOCK_MAXNUM];
        int bits = ares_getsock(channel, socks, ARES_GETSOCK_MAXNUM);
        pollfd fds[ARES_GETSOCK_MAXNUM];
        int n = 0;
        for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
            short events = 0;
            if (ARES_GETSOCK_READABLE(bits, i)) events |= POLLIN;
            if (ARES_GETSOCK_WRITABLE(bits, i)) events |= POLLOUT;
            if (events) fds[n++] = pollfd{socks[i], events, 0};
        }
        // No socket is wanted once nothing is in flight, for example when the hosts file answered,
        // so the look-up is over.
        if (n == 0) return;
        timeval tv;
        timeval* left = ares_timeout(channel, nullptr, &tv);
        // With no pending time-out poll waits 1 s; a time-out of 2 s and 500000 us gives 2500 ms.
        int ms = left ? int(left->tv_sec * 1000 + left->tv_usec / 1000) : 1000;
        int ready = poll(fds, nfds_t(n), ms);
        if (ready < 0 && errno != EINTR) return;
        // A time-out or EINTR: processing with no sockets lets c-ares expire queries and retry.
        if (ready <= 0) {
            ares_process_fd(channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);  // time-outs
            continue;
        }
        for (int i = 0; i < n; ++i) {
            // Errors and hang-ups count as readable, so c-ares reads the socket and notices it
            // failed.
            ares_socket_t r = fds[i].revents & (POLLIN | POLLERR | POLLHUP) ? fds[i].fd : ARES_SOCKET_BAD;
            ares_socket_t w = fds[i].revents & POLLOUT ? fds[i].fd : ARES_SOCKET_BAD;
            if (r != ARES_SOCKET_BAD || w != ARES_SOCKET_BAD) ares_process_fd(channel, r, w);
        }
    }
}

// A channel that gives up as the system resolver does; false (and `a` says why) when none.
bool open_channel(ares_channel& channel, SipAnswer& a) {
    static std::once_flag library;
    // Initialised once per process, however many workers open channels.
    std::call_once(library, [] { ares_library_init(ARES_LIB_INIT_ALL); });
    // Used when resolv.conf gives neither value.
    int timeout_ms = 5000, tries = 2;
    system_resolver_timing(timeout_ms, tries);
    ares_options options{};
    options.timeout = timeout_ms;
    options.tries = tries;
    int rc = ares_init_options(&channel, &options, ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES);
    if (rc == ARES_SUCCESS) return true;
    // No channel means nothing was learned about the name, so the answer is temporary.
    a.temporary = true;
    a.error = std::string("ares_init failed: ") + ares_strerror(rc);
    return false;
}

// Not found, or no such record: an answer, unlike a time-out or a refusal.
bool definite_failure(int status) {
    return status == ARES_ENOTFOUND || status == ARES_ENODATA || status == ARES_ENONAME;
}

struct AddressQuery {
    int status = ARES_ENOTFOUND;
    std::vector<in_addr> addrs;
    // Stays -1 until a node is seen.
    int ttl = -1;
};

void on_addresses(void* arg, int status, int, ares_addrinfo* result) {
    auto* q = static_cast<AddressQuery*>(arg);
    q->status = status;
    for (ares_addrinfo_node* n = result ? result->nodes : nullptr; n; n = n->ai_next) {
        if (n->ai_family != AF_INET || !n->ai_addr) continue;
        in_addr a = reinterpret_cast<const sockaddr_in*>(n->ai_addr)->sin_addr;
        // The same address can come back in several nodes; it is kept once, in the order first
        // seen.
        bool seen = std::any_of(q->addrs.begin(), q->addrs.end(), [&](in_addr b) { return b.s_addr == a.s_addr; });
        if (!seen) q->addrs.push_back(a);
        // The minimum over every IPv4 node, duplicates included: TTLs of 300 and 60 give 60.
        if (q->ttl < 0 || n->ai_ttl < q->ttl) q->ttl = n->ai_ttl;
    }
    if (result) ares_freeaddrinfo(result);
}

// Every IPv4 address of the name, as the hosts file or the name servers give them, with the
// shortest time to live among them.
SipAnswer look_up_address(const std::string& host) {
    SipAnswer a;
    a.name = host;
    ares_channel channel;
    if (!open_channel(channel, a)) return a;
    AddressQuery q;
    ares_addrinfo_hints hints{};
    hints.ai_family = AF_INET;
    ares_getaddrinfo(channel, host.c_str(), nullptr, &hints, on_addresses, &q);
    run_channel(channel);
    ares_destroy(channel);
    if (q.status == ARES_SUCCESS && !q.addrs.empty()) {
        a.found = true;
        a.addrs = q.addrs;
        a.addr = q.addrs.front();
        a.ttl = q.ttl;
        return a;
    }
    // A time-out or refusal is temporary and ARES_ENOTFOUND is not; success with no IPv4 address
    // is a definite "no address".
    a.temporary = q.status != ARES_SUCCESS && !definite_failure(q.status);
    a.error = q.status == ARES_SUCCESS ? "no address" : ares_strerror(q.status);
    return a;
}

// Resolves the first record's target on the same worker right after the SRV query; the answer
// stays found even when the target has no address.
SipAnswer look_up_service(const std::string& name) {
    SipAnswer a;
    a.name = name;
    a.service = true;
    ares_channel channel;
    if (!open_channel(channel, a)) return a;
    SrvQuery q;
    ares_query(channel, name.c_str(), kClassIn, kTypeSrv, on_srv_answer, &q);
    run_channel(channel);
    ares_destroy(channel);
    if (q.found) {
        a.found = true;
        a.record = q.record;
        // Only the target's found flag and first address are kept; its error and temporary flag
        // are dropped.
        SipAnswer target = look_up_address(q.record.target);
        a.record.has_address = target.found;
        a.record.address = target.addr;
        return a;
    }
    a.error = ares_strerror(q.status);
    a.temporary = q.status != ARES_SUCCESS && !definite_failure(q.status);
    return a;
}

}  // namespace

// Shared with the workers, which may outlive their resolver while a look-up runs.
struct SipResolver::State {
    ~State() {
        // Closes only the duplicate, once the resolver and every worker have let go of the state.
        if (wake_fd >= 0) close(wake_fd);
    }
    struct Question {
        std::string name;
        bool service = false;
    };
    Mutex mutex;
    CondVar wake;
    std::deque<Question> queue;
    // Keyed by (service, name), so the same name asked as an address and as an SRV name is two
    // questions; an entry leaves when its answer is posted.
    std::set<std::pair<bool, std::string>> asked;
    std::vector<SipAnswer> answers;
    // Read without the lock by has_answers.
    std::atomic<bool> ready{false};
    bool quit = false;
    int workers = 0;
    // Workers waiting on `wake`, counted so queue knows whether a new question needs a new thread.
    int idle = 0;
    int wake_fd = -1;
};

SipResolver::SipResolver(int wake_fd) : state_(std::make_shared<State>()) {
    // Duplicated so the caller can close its own descriptor; with -1 answers are seen only through
    // has_answers.
    state_->wake_fd = wake_fd >= 0 ? dup(wake_fd) : -1;
}

// Nothing is joined: workers keep the state alive through their own shared_ptr copies.
SipResolver::~SipResolver() {
    {
        MutexLock lock(state_->mutex);
        state_->quit = true;
    }
    // Every idle worker wakes and leaves on seeing quit.
    state_->wake.notify_all();
}

void SipResolver::ask(const std::string& host) { queue(host, false); }

void SipResolver::ask_service(const std::string& name) { queue(name, true); }

void SipResolver::queue(const std::string& name, bool service) {
    {
        MutexLock lock(state_->mutex);
        // A question already pending returns without queueing or waking anyone.
        if (!state_->asked.insert(std::make_pair(service, name)).second) return;
        state_->queue.push_back({name, service});
        // Each idle worker takes one question; beyond them a new worker starts, up to the limit.
        if (state_->queue.size() > size_t(state_->idle) && state_->workers < kMaxWorkers) {
            // A worker ends on its own once the resolver is gone; nobody waits for it.
            Thread worker;
            // When the thread does not start, the question stays queued for an existing worker, or
            // for one started by a later call.
            if (worker.start("sip-resolver", [s = state_] { run(s); }) == 0) {
                worker.detach();
                ++state_->workers;
            }
        }
    }
    // Notified after the lock is released.
    state_->wake.notify_one();
}

// Acquire pairs with the workers' release store: a cheap check without the mutex.
bool SipResolver::has_answers() const { return state_->ready.load(std::memory_order_acquire); }

std::vector<SipAnswer> SipResolver::take_answers() {
    MutexLock lock(state_->mutex);
    std::vector<SipAnswer> out;
    out.swap(state_->answers);
    // Cleared under the same lock the workers set it under, so an answer posted later raises it
    // again.
    state_->ready.store(false, std::memory_order_release);
    return out;
}

void SipResolver::run(std::shared_ptr<State> s) {
    for (;;) {
        State::Question q;
        {
            MutexLock lock(s->mutex);
            // Counted before waiting, so queue sees this worker as free.
            ++s->idle;
            s->wake.wait(s->mutex, [&] { return s->quit || !s->queue.empty(); });
            --s->idle;
            // quit wins over questions still queued.
            if (s->quit) return;
            q = s->queue.front();
            s->queue.pop_front();
        }
        // The look-up runs without the lock, so others can queue questions and take answers
        // meanwhile.
        SipAnswer a = q.service ? look_up_service(q.name) : look_up_address(q.name);
        MutexLock lock(s->mutex);
        // After quit the answer is dropped; the resolver is gone.
        if (s->quit) return;
        // Erased only now: asking again while the look-up runs is ignored, and asking after the
        // answer starts a fresh look-up.
        s->asked.erase(std::make_pair(q.service, q.name));
        s->answers.push_back(std::move(a));
        s->ready.store(true, std::memory_order_release);
        uint64_t one = 1;
        // Adds 1 to the eventfd counter for each answer; a failed write is ignored.
        if (s->wake_fd >= 0 && write(s->wake_fd, &one, sizeof one) < 0) continue;
    }
}

}  // namespace orvik::sip
