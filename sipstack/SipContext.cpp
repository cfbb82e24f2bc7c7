// Set-up, the event queue, the receive loop and the context's tables.
#include "sipstack/SipContext.h"

#include "sipstack/SipSdp.h"

#include <arpa/inet.h>
#include <strings.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <openssl/ssl.h>
#include <osipparser2/osip_parser.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace orvik::sip {

namespace {

// Makes init_library run its set-up once per process, whichever constructor or call reaches it
// first.
std::once_flag parser_once;

// Wakes a waiter on an eventfd; a full counter (2^64 - 1 unread wakes) wakes it as well.
void wake_waiter(int fd) {
    uint64_t one = 1;
    if (fd >= 0 && write(fd, &one, sizeof one) < 0) return;
}

}  // namespace

void SipContext::init_library() {
    std::call_once(parser_once, [] {
        parser_init();
        // The daemon ends with exit() while its SIP loop may still run: the TLS library must
        // not free its state under that loop from an exit handler.
        OPENSSL_init_ssl(OPENSSL_INIT_NO_ATEXIT, nullptr);
    });
}

SipContext::SipContext() : budget_(sip_server_budget, sip_max_transactions) {
    init_library();
    // When eventfd fails this is -1: wake_waiter then writes nothing and the destructor closes
    // nothing.
    wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    resolver_ = std::make_unique<SipResolver>(wake_fd_);
}

SipContext::~SipContext() {
    if (wake_fd_ >= 0) close(wake_fd_);
}

void SipContext::set_trace_level(int level) {
    init_library();
    if (level < 0) level = 0;
    // Clamped into the parser's trace range, so any int is accepted.
    if (level > END_TRACE_LEVEL) level = END_TRACE_LEVEL;
    osip_trace_initialize(static_cast<osip_trace_level_t>(level), nullptr);
}

void SipContext::set_tls_options(const SipTlsOptions& options) {
    RecursiveMutexLock lock(mutex_);
    tls_ = options;
    // A live transport gets the options at once; one made later by listen copies tls_ then.
    if (transport_) transport_->set_tls_options(options);
}

int SipContext::listen(SipProtocol protocol, const char* address, int port, int idle_ms) {
    RecursiveMutexLock lock(mutex_);
    // A context has one transport: a second listen returns -1.
    if (transport_) return -1;
    auto t = std::make_unique<SipTransport>(protocol, idle_ms);
    if (protocol == SipProtocol::tls) t->set_tls_options(tls_);
    // transport_ is set only after listening worked, so a failure leaves the context without one.
    if (t->listen(address, port) < 0) return -1;
    protocol_ = protocol;
    // A null or empty address is recorded as 0.0.0.0.
    listen_address_ = address && *address ? address : "0.0.0.0";
    transport_ = std::move(t);
    return 0;
}

int SipContext::port() const {
    RecursiveMutexLock lock(mutex_);
    return transport_ ? transport_->port() : -1;
}

void SipContext::set_user_agent(const std::string& text) {
    RecursiveMutexLock lock(mutex_);
    user_agent_ = text;
}

void SipContext::reset_transports() {
    RecursiveMutexLock lock(mutex_);
    if (transport_) transport_->reset_connections();
}

unsigned long SipContext::dropped() const {
    RecursiveMutexLock lock(mutex_);
    // Sums drops counted by the context with those counted by the transport.
    return dropped_ + (transport_ ? transport_->dropped() : 0);
}

size_t SipContext::call_count() {
    RecursiveMutexLock lock(mutex_);
    return calls_.size();
}

size_t SipContext::transaction_count() {
    RecursiveMutexLock lock(mutex_);
    return txs_.size();
}

size_t SipContext::connection_count() {
    RecursiveMutexLock lock(mutex_);
    return transport_ ? transport_->connection_count() : 0;
}

size_t SipContext::queued_bytes() {
    RecursiveMutexLock lock(mutex_);
    return transport_ ? transport_->queued_bytes() : 0;
}

size_t SipContext::held_bytes() {
    RecursiveMutexLock lock(mutex_);
    return budget_.bytes();
}

int SipContext::add_dns_cache(const char* host, const char* ip) {
    RecursiveMutexLock lock(mutex_);
    if (!host || !*host) return -1;
    // With an IP a fixed entry is stored; without one a literal address needs no entry, and a name
    // is pinned and handed to the resolver.
    if (ip && *ip) return dns_.add(host, ip);
    in_addr literal{};
    if (inet_pton(AF_INET, host, &literal) == 1) return 0;
    dns_.pin(host);
    resolver_->ask(host);
    return 0;
}

SipLookup SipContext::lookup_host(const char* host, std::vector<in_addr>& out) {
    RecursiveMutexLock lock(mutex_);
    out.clear();
    if (!host || !*host) return SipLookup::failed;
    // Answers that arrived since the last call are merged first so the lookup sees them.
    take_answers();
    SipLookup found = dns_.find_all(host, out, sip_now_ms());
    // unknown starts a query; a later call can find its answer in the cache.
    if (found == SipLookup::unknown) resolver_->ask(host);
    return found;
}

SipLookup SipContext::lookup_service(const char* name, SipService& out) {
    RecursiveMutexLock lock(mutex_);
    if (!name || !*name) return SipLookup::failed;
    take_answers();
    SipLookup found = dns_.find_service(name, out, sip_now_ms());
    if (found == SipLookup::unknown) resolver_->ask_service(name);
    return found;
}

void SipContext::set_max_backlog(size_t events) {
    RecursiveMutexLock lock(mutex_);
    budget_.set_max_events(events);
}

void SipContext::set_known_peers(std::function<SipSender(uint32_t source)> known, size_t servers, size_t peers) {
    RecursiveMutexLock lock(mutex_);
    known_ = std::move(known);
    // Without a known-peer function nothing is reserved for servers or peers.
    budget_.set_reserved(known_ ? servers : 0, known_ ? peers : 0);
}

void SipContext::set_answered_in_dialog(std::set<std::string> methods) {
    RecursiveMutexLock lock(mutex_);
    answered_in_dialog_ = std::move(methods);
}

SdpPtr SipContext::get_sdp_info(const osip_message_t* message) {
    if (!message) return nullptr;
    osip_body_t* body = nullptr;
    osip_message_get_body(message, 0, &body);
    if (!body || !body->body) return nullptr;
    const osip_content_type_t* ct = message->content_type;
    // A body whose Content-Type is fully given but not application/sdp is refused; a missing or
    // partial Content-Type still lets it be parsed as SDP.
    if (ct && ct->type && ct->subtype &&
        (strcasecmp(ct->type, "application") != 0 || strcasecmp(ct->subtype, "sdp") != 0))
        return nullptr;
    return SdpPtr(sip_sdp_parse(body->body, body->length));
}

// ---------------------------------------------------------------------------------------------
// Events

void SipContext::queue_event(int type, const SipTransaction* tx, const osip_message_t* req,
                             const osip_message_t* res, int did) {
    auto e = std::make_unique<SipEvent>();
    e->type = type;
    if (tx) {
        e->tid = tx->tid;
        e->cid = tx->cid;
        // A negative rid is reported as 0.
        e->rid = tx->rid < 0 ? 0 : tx->rid;
        e->did = tx->did;
    }
    // A nonzero did given by the caller overrides the transaction's.
    if (did) e->did = did;
    e->request = clone_message(req);
    e->response = clone_message(res);
    // The copy of a received request weighs what the request does.
    bool received = tx && tx->server() && req && req == tx->request.get();
    // Only the server transaction's own request is charged, with tx->held bytes to its share and
    // source; every other event is pushed without those arguments.
    if (received) {
        e->source.sin_family = AF_INET;
        e->source.sin_addr.s_addr = tx->source;
        e->source.sin_port = tx->source_port;
        push_event(std::move(e), tx->held, tx->share, tx->source);
    } else {
        push_event(std::move(e));
    }
}

void SipContext::push_event(std::unique_ptr<SipEvent> e, size_t bytes, SipServerBudget::Share share,
                            uint32_t source) {
    // The charge is made as the event is stored; next_event takes it back with the same bytes,
    // share and source.
    budget_.queue(share, source, bytes);
    events_.push_back({std::move(e), bytes, share, source});
    // A waiter needs one wake for a queue that was empty; it takes the rest with the first.
    if (events_.size() == 1) wake_waiter(wake_fd_);
}

bool SipContext::has_work() const { return !events_.empty() || resolver_->has_answers(); }

void SipContext::queue_call_event(int type, int cid, int did, const osip_message_t* req) {
    auto e = std::make_unique<SipEvent>();
    e->type = type;
    e->cid = cid;
    e->did = did;
    e->request = clone_message(req);
    push_event(std::move(e));
}

std::unique_ptr<SipEvent> SipContext::next_event() {
    RecursiveMutexLock lock(mutex_);
    // Resolver answers and due timers are handled first, so events they add can come out in this
    // same call.
    take_answers();
    run_timers();
    if (events_.empty()) return nullptr;
    auto e = std::move(events_.front().event);
    // Uncharges with the values stored at push time, not recomputed from the event.
    budget_.unqueue(events_.front().share, events_.front().source, events_.front().bytes);
    events_.pop_front();
    return e;
}

std::unique_ptr<SipEvent> SipContext::wait_event(int sec, int msec) {
    // The deadline is absolute, so time spent handling packets counts against the wait:
    // wait_event(1, 500) ends 1500 ms after it starts.
    Clock deadline = sip_now_ms() + sec * 1000L + msec;
    for (;;) {
        if (auto e = next_event()) return e;
        {
            RecursiveMutexLock lock(mutex_);
            // Without a transport nothing can arrive, so the wait ends at once instead of
            // sleeping.
            if (!transport_) return nullptr;
        }
        Clock left = deadline - sip_now_ms();
        // Polls in slices of at most 50 ms so answers and timers are checked between them: 120 ms
        // left gives 50, 50, then 20.
        process_packets(static_cast<int>(left > 0 ? (left > 50 ? 50 : left) : 0));
        if (auto e = next_event()) return e;
        if (sip_now_ms() >= deadline) return nullptr;
    }
}

void SipContext::process_packets(int timeout_ms) {
    std::vector<SipPacket> packets;
    SipTransport* t;
    {
        RecursiveMutexLock lock(mutex_);
        // The pointer is read under the lock but polled without it, so other threads can take the
        // lock during the wait.
        t = transport_.get();
    }
    // A failed poll skips packet handling, expiry and failure reports for this turn.
    if (!t || t->poll(timeout_ms, packets) < 0) return;
    RecursiveMutexLock lock(mutex_);
    for (auto& p : packets) handle_packet(p.data.data(), p.data.size(), p.from, p.conn);
    // A connection with a transaction or a dialog on it is in use however long it is silent.
    t->expire([this](int conn) {
        for (auto& [tid, tx] : txs_)
            if (tx->conn == conn) return true;
        for (auto& [did, d] : dialogs_)
            if (d->conn == conn) return true;
        return false;
    });
    // Failures are reported after the packets are handled, so what waits on a closed connection
    // fails in this same turn.
    for (auto& f : t->take_failures()) fail_connection(f.conn, f.reason);
}

void SipContext::inject(const char* data, size_t len, const sockaddr_in& from, int conn) {
    RecursiveMutexLock lock(mutex_);
    // Injected data takes the same path as polled packets, under the same lock.
    handle_packet(data, len, from, conn);
}

// ---------------------------------------------------------------------------------------------
// Tables

namespace {

// What makes two requests the same one (RFC 3261 8.2.2.2), whatever their branch.
std::string merge_key(const osip_message_t* req) {
    // Newlines keep fields from running together: Call-ID a, From tag b, CSeq 1 and INVITE give a,
    // b, 1 and INVITE on four lines.
    return call_id_text(req) + '\n' + tag_of(req->from) + '\n' + std::to_string(cseq_number(req)) +
           '\n' + (req->sip_method ? req->sip_method : "");
}

}  // namespace

SipTransaction* SipContext::add_transaction(std::unique_ptr<SipTransaction> tx) {
    SipTransaction* raw = tx.get();
    // by_branch_ holds several transactions per branch; find_server_tx tells them apart by method
    // and Call-ID.
    by_branch_.emplace(tx->branch, tx->tid);
    if (tx->cid) by_call_.emplace(tx->cid, tx->tid);
    // Only server transactions outside a dialog, with no To tag, take part in merging; a later one
    // with the same key replaces the entry.
    if (tx->server() && tag_of(tx->request->to).empty()) {
        tx->key = merge_key(tx->request.get());
        by_request_[tx->key] = tx->tid;
    }
    txs_[tx->tid] = std::move(tx);
    sweep_at(*raw, 1);
    return raw;
}

SipTransaction* SipContext::new_server_tx(MessagePtr req, const sockaddr_in& from, int conn, int cid) {
    bool invite = strcmp(req->sip_method, "INVITE") == 0;
    auto tx = std::make_unique<SipTransaction>(
        next_tid_++, invite ? SipTxKind::invite_server : SipTxKind::non_invite_server,
        SipTxOwner::server, std::move(req));
    tx->out.dest = from;
    tx->conn = conn;
    tx->cid = cid;
    // Every server transaction gets the same overall deadline counted from now.
    tx->out.deadline = sip_now_ms() + sip_transaction_timeout;
    tx->source = from.sin_addr.s_addr;
    tx->source_port = from.sin_port;
    tx->share = arriving_share_;
    SipTransaction* raw = add_transaction(std::move(tx));
    // Charges the arriving packet's size on top of the record, which hold adds itself.
    hold(*raw, arriving_size_);
    return raw;
}

namespace {

// The heap block the allocator hands out for `n` bytes: with its size word, in steps of 16,
// at least 32.
size_t heap_block(size_t n) { return n ? std::max<size_t>(32, (n + sizeof(size_t) + 15) & ~size_t(15)) : 0; }
// What a string keeps on the heap; a short one keeps nothing.
size_t heap_of(const std::string& s) { return s.capacity() > 15 ? heap_block(s.capacity() + 1) : 0; }
// A node of a std::map or std::set: its colour and three links, then the value.
size_t tree_node(size_t value) { return heap_block(32 + value); }

// What a server transaction's record holds besides its messages: itself, its strings (the
// answer it resends among them) and its places in the context's tables, the branch and
// request key copied there. Measured (bench/sip_held_bench): within a few per cent of what
// the heap grows by.
size_t record_size(const SipTransaction& tx) {
    using Named = std::pair<const std::string, int>;
    // Counts the transaction object and its node in txs_; with an 8-byte size word heap_block(40)
    // is (40 + 8 + 15) rounded down to 16, giving 48.
    size_t n = heap_block(sizeof(SipTransaction)) + tree_node(sizeof(std::pair<const int, void*>));
    for (const std::string* s : {&tx.method, &tx.branch, &tx.call_id, &tx.key, &tx.host, &tx.auth_nonce,
                                 &tx.ack_wire, &tx.out.wire})
        n += heap_of(*s);
    // The by_branch_ entry holds its own copy of the branch, so the string is counted in the
    // record and again in the index.
    n += tree_node(sizeof(Named)) + heap_of(tx.branch);
    if (!tx.key.empty()) n += tree_node(sizeof(Named)) + heap_of(tx.key);
    if (tx.cid) n += tree_node(sizeof(std::pair<const int, int>));
    return n + tree_node(sizeof(std::pair<SipClock, int>));  // its timer
}

}  // namespace

void SipContext::hold(SipTransaction& tx, size_t bytes) {
    bytes += record_size(tx);
    // Replaces the old charge tx.held with the new total; the count argument is 1 on the first
    // hold and 0 after, matched by -1 in remove_transaction.
    budget_.hold(tx.share, tx.source, tx.held, bytes, tx.held ? 0 : 1);
    tx.held = bytes;
}

void SipContext::let_go_of_request(SipTransaction& tx) {
    // Dropping both messages shrinks the charge to the record alone.
    tx.request.reset();
    tx.response.reset();
    hold(tx, 0);
}

SipTransaction* SipContext::find_tx(int tid) {
    auto it = txs_.find(tid);
    if (it == txs_.end()) return nullptr;
    sweep_at(*it->second, 1);
    return it->second.get();
}

const SipTransaction* SipContext::peek_tx(int tid) const {
    auto it = txs_.find(tid);
    return it == txs_.end() ? nullptr : it->second.get();
}

SipDialog* SipContext::find_dialog(int did) {
    auto it = dialogs_.find(did);
    return it == dialogs_.end() ? nullptr : it->second.get();
}

SipCall* SipContext::find_call(int cid) {
    auto it = calls_.find(cid);
    return it == calls_.end() ? nullptr : it->second.get();
}

SipTransaction* SipContext::find_server_tx(const osip_message_t* req, const char* method) {
    const char* b = top_branch(req);
    if (!b) return nullptr;
    auto range = by_branch_.equal_range(b);
    for (auto it = range.first; it != range.second; ++it) {
        SipTransaction* tx = find_tx(it->second);
        // A branch match counts only with the same method and Call-ID.
        if (tx && tx->server() && tx->method == method &&
            tx->call_id == (req->call_id->number ? req->call_id->number : ""))
            return tx;
    }
    return nullptr;
}

// A request that arrived by another path: same Call-ID, From tag and CSeq as a server
// transaction still in progress, on another branch.
SipTransaction* SipContext::find_merged_tx(const osip_message_t* req) {
    // A request with a To tag belongs to a dialog and is never merged.
    if (!tag_of(req->to).empty()) return nullptr;
    auto it = by_request_.find(merge_key(req));
    if (it == by_request_.end()) return nullptr;
    SipTransaction* tx = find_tx(it->second);
    return tx && tx->server() && !tx->finished() ? tx : nullptr;
}

void SipContext::remove_transaction(int tid) {
    auto it = txs_.find(tid);
    if (it == txs_.end()) return;
    SipTransaction& tx = *it->second;
    auto range = by_branch_.equal_range(tx.branch);
    // Erases only this tid's entry among those sharing the branch.
    for (auto b = range.first; b != range.second; ++b)
        if (b->second == tid) {
            by_branch_.erase(b);
            break;
        }
    auto calls = by_call_.equal_range(tx.cid);
    for (auto c = calls.first; c != calls.second; ++c)
        if (c->second == tid) {
            by_call_.erase(c);
            break;
        }
    if (!tx.key.empty()) {
        auto m = by_request_.find(tx.key);
        // The key may now name a later transaction that replaced this one; that entry is kept.
        if (m != by_request_.end() && m->second == tid) by_request_.erase(m);
    }
    // Returns the held bytes and the count taken by the first hold.
    if (tx.held) budget_.hold(tx.share, tx.source, tx.held, 0, -1);
    challenged_.erase(tid);
    sweep_at(tx, 0);
    // The record goes last, after every index entry that names it has been removed.
    txs_.erase(it);
}

// Dialog of a request we received (our tag in To) or a response (our tag in From).
SipDialog* SipContext::find_dialog_for(const osip_message_t* msg, bool incoming_request) {
    std::string call_id = call_id_text(msg);
    std::string local = tag_of(incoming_request ? msg->to : msg->from);
    std::string remote = tag_of(incoming_request ? msg->from : msg->to);
    // Linear scan over all dialogs; ended ones never match, so a newer dialog with the same
    // Call-ID and tags is found instead.
    for (auto& [id, d] : dialogs_)
        if (!d->ended() && d->call_id == call_id && d->local_tag == local && d->remote_tag == remote)
            return d.get();
    return nullptr;
}

}  // namespace orvik::sip
