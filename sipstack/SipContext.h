// One SIP context: a transport (UDP, TCP or TLS) with its transactions, dialogs, calls,
// registrations, credentials and event queue, all on oSIP2's parser.
//
// Threading: one thread pumps the context with wait_event(); others may build and send at the
// same time. Every public call takes the context's lock itself; callers may also hold it
// around a sequence of calls (lock()/unlock(), recursive on the same thread).
//
// Ids: tid a transaction, did a dialog, cid a call (one INVITE and its forks), rid a
// registration. All ids are >= 1; calls returning an id return a negative value on failure.
// build_* calls hand a message out as a MessagePtr; send_* calls take it back (moved in), so a
// built message that is not sent is freed with its holder.
//
// Done by the layer itself, without the application:
// - requests get a Via with an empty rport and a fresh branch; UDP leaves from the listen port;
//   the destination is taken from the message as sent (top loose Route, else Request-URI);
// - received requests get received (UDP also rport) in their top Via, and answers go back there;
//   over TCP/TLS answers go back on the connection the request came in on;
// - 100 Trying and a dialog (To-tag, did) for every new INVITE before call_invite is reported;
//   INVITE retransmissions are absorbed, our 2xx is resent until ACKed, a non-2xx final is
//   resent until ACKed; a repeated 2xx to our INVITE is ACKed again; a failure response to our
//   INVITE is ACKed by the transaction; BYE gets 200, CANCEL gets 200 and the INVITE 487;
//   REGISTER gets 405 and SUBSCRIBE 489; requests for unknown dialogs get 481;
// - requests are checked before any transaction sees them (RFC 3261 8.2): a bad request line,
//   CSeq or datagram Content-Length gets 400, another SIP version 505, an unknown method 501,
//   a URI scheme other than sip/sips 416, a Require 420, an INVITE body other than SDP 415;
//   the same request arriving by a second path while the first is served gets 482;
// - a new request outside a dialog gets 503 with Retry-After, and no transaction, when what
//   the server transactions and their events hold would pass the budget (sipstack/
//   SipServerBudget.h), or its address's half of it; the application's known peers have a
//   share of their own first; a finished server transaction keeps its answer for
//   retransmissions, not the request, and is charged what it holds; a request in a dialog is
//   charged alike and, past the budget, dropped unanswered unless it is a BYE, ACK, CANCEL,
//   INFO, re-INVITE or UPDATE;
// - a 2xx to OPTIONS carries Allow, Accept and Supported;
// - a refused TLS handshake fails the requests waiting on that connection at once, and so does
//   a connection closed because its peer does not read;
// - CANCEL of a call with no provisional response yet waits for one; a 2xx that arrives after
//   our CANCEL gets ACK and BYE; a BYE asked for before the ACK of our 2xx waits for the ACK.
#pragma once

#include "base/Mutex.h"
#include "sipstack/SipDialog.h"
#include "sipstack/SipDnsCache.h"
#include "sipstack/SipEvent.h"
#include "sipstack/SipMessage.h"
#include "sipstack/SipResolver.h"
#include "sipstack/SipSdp.h"
#include "sipstack/SipServerBudget.h"
#include "sipstack/SipTransaction.h"
#include "sipstack/SipTransport.h"

#include <osipparser2/osip_message.h>
#include <osipparser2/osip_parser.h>
#include <osipparser2/sdp_message.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace orvik::sip {

class SipContext {
public:
    SipContext();
    ~SipContext();
    SipContext(const SipContext&) = delete;
    SipContext& operator=(const SipContext&) = delete;

    // oSIP's parser tables and the TLS library. Every context sets them up; call this before
    // parsing with oSIP when no context exists yet.
    static void init_library();
    // oSIP trace level for the whole process (0 none .. 7 all); our debug notes show from 6.
    static void set_trace_level(int level);

    // --- set-up -----------------------------------------------------------------------------
    // TLS settings; call before listen(). Verification is on unless turned off here.
    void set_tls_options(const SipTlsOptions& options);
    // Opens the transport on `address` ("0.0.0.0" any) and `port`. 0 or -1. `idle_ms`: how
    // long a connection no transaction or dialog holds may stay silent (see SipTransport).
    int listen(SipProtocol protocol, const char* address, int port, int idle_ms = SipTransport::idle_close_ms);
    SipProtocol protocol() const { return protocol_; }
    int port() const;
    void set_user_agent(const std::string& text);
    // Closes every TCP/TLS connection (new ones are opened on demand).
    void reset_transports();

    void lock() ACQUIRE(mutex_) { mutex_.lock(); }
    void unlock() RELEASE(mutex_) { mutex_.unlock(); }

    // --- events -----------------------------------------------------------------------------
    // Waits up to sec/msec for one event; nullptr when none. Receives and runs timers meanwhile.
    std::unique_ptr<SipEvent> wait_event(int sec, int msec);
    // Waits up to timeout_ms until a message is waiting on the sockets of any of the `n`
    // contexts (listening and connected ones), or one of them has an event queued or a name
    // answered, by any thread. The count of ready descriptors (1 for queued work), 0 on
    // time-out, -1 on error. Reads no message itself.
    static int wait_any(SipContext* const* ctxs, int n, int timeout_ms);
    // Default reaction to an event: retry a 401/407 with credentials (once per challenge),
    // follow a 3xx of an INVITE. 0 when something was sent, -1 otherwise.
    int default_action(const SipEvent& event);
    // Retransmissions, time-outs and authentication retries not yet made.
    void automatic_action();

    // --- credentials and DNS ---------------------------------------------------------------
    // Replaces any entry for the same user. `ha1` and `realm` may be empty.
    int add_authentication_info(const char* user, const char* userid, const char* password,
                                const char* ha1, const char* realm);
    void clear_authentication_info();
    // Host name to dotted IPv4 address for later look-ups, kept. With an empty `ip` the host is
    // looked up anew on the resolver's worker and its address, once found, kept the same way;
    // requests to it wait for that answer, and a failed one leaves the address known before.
    // Returns at once: 0, or -1 without a host.
    int add_dns_cache(const char* host, const char* ip);
    // IPv4 addresses of `host` (a name or a dotted address) as the context knows them, every
    // one the name has (requests go to the first). Never waits: `unknown` while the resolver's
    // worker looks it up, and wait_any wakes when the answer has come, so the caller asks
    // again. Requests to the name do not wait for it.
    SipLookup lookup_host(const char* host, std::vector<in_addr>& out);
    // SRV record of `name` ("_sip._udp.example.com") and its target's address. Never waits:
    // `unknown` while the resolver's worker looks it up, and wait_any wakes when the answer
    // has come, so the caller asks again.
    SipLookup lookup_service(const char* name, SipService& out);
    // New requests outside a dialog are refused with 503 while this many events of their share
    // wait for the application (those inside one are dropped unanswered, but for the always
    // taken): under a flood, what can be served is served in time and the rest at once.
    void set_max_backlog(size_t events);
    // The unit's own servers and other known peers, by the IPv4 address (network order) a
    // request comes from: their requests are admitted first from `servers` and `peers` bytes
    // of their own beside the budget (the peers' split by address as the budget is), which
    // strangers cannot use. Called on the thread that pumps the context, under its lock, for
    // each request: quick, never waiting.
    void set_known_peers(std::function<SipSender(uint32_t source)> known, size_t servers = sip_reserved_budget,
                         size_t peers = sip_peers_budget);
    // The methods the application answers inside a dialog, besides INVITE (empty: all). A
    // request of another method there is never answered: its transaction lets go of it once
    // its event is queued, absorbs its copies, and ends 32 s later.
    void set_answered_in_dialog(std::set<std::string> methods);

    // --- calls ------------------------------------------------------------------------------
    // INVITE to `to` from `from`; `route` (may be null) becomes a loose Route.
    int call_build_initial_invite(MessagePtr* invite, const char* to, const char* from,
                                  const char* route, const char* subject);
    // Sends it; returns the new cid.
    int call_send_initial_invite(MessagePtr invite);
    // Answer to a received request of a call (INVITE, re-INVITE, INFO...). 1xx/2xx to an
    // INVITE carry the dialog's To-tag and a Contact.
    int call_build_answer(int tid, int status, MessagePtr* answer);
    // Sends `answer`, or a bare one built with `status` when answer is null.
    int call_send_answer(int tid, int status, MessagePtr answer);
    int call_build_ack(int did, MessagePtr* ack);
    // ACKs the 2xx of dialog `did` (builds the ACK when `ack` is null).
    int call_send_ack(int did, MessagePtr ack);
    // Request inside dialog `did` (INFO, BYE, re-INVITE...).
    int call_build_request(int did, const char* method, MessagePtr* request);
    int call_send_request(int did, MessagePtr request);
    // CANCEL while an outgoing call is early (held until a provisional response arrived),
    // 603 to an unanswered incoming call, BYE on a confirmed dialog. -1 when nothing is left.
    int call_terminate(int cid, int did);

    // --- registrations ----------------------------------------------------------------------
    // REGISTER from `from` to `registrar`; `contact` null gives <sip:user@local address:port>.
    // Returns the rid.
    int register_build_initial_register(const char* from, const char* registrar,
                                        const char* contact, int expires,
                                        MessagePtr* reg);
    // Refresh of registration `rid` with a new expires (0 removes the binding).
    int register_build_register(int rid, int expires, MessagePtr* reg);
    // Sends `reg`, or a refresh of the last one when null (reusing the last challenge).
    int register_send_register(int rid, MessagePtr reg);
    // Forgets the registration; responses still to come are dropped.
    int register_remove(int rid);

    // --- out-of-dialog requests -------------------------------------------------------------
    int message_build_request(MessagePtr* request, const char* method, const char* to,
                              const char* from, const char* route);
    // Returns the tid.
    int message_send_request(MessagePtr request);
    int message_build_answer(int tid, int status, MessagePtr* answer);
    int message_send_answer(int tid, int status, MessagePtr answer);
    int options_build_request(MessagePtr* request, const char* to, const char* from,
                              const char* route);
    int options_send_request(MessagePtr request);

    // First SDP body of a message, parsed; empty when none.
    static SdpPtr get_sdp_info(const osip_message_t* message);

    // --- figures ----------------------------------------------------------------------------
    unsigned long dropped() const;  // malformed datagrams/frames and cut-off peers
    size_t call_count();
    size_t transaction_count();
    size_t connection_count();  // open TCP/TLS connections
    size_t queued_bytes();      // sent on them, not taken by their peers yet
    size_t held_bytes();        // held by server transactions and their events (the budget's)

    // Receive path without a socket: parses and dispatches one message as if it came from
    // `from` (connection `conn` on streams). Used by the fuzz target and the benchmark.
    void inject(const char* data, size_t len, const sockaddr_in& from, int conn = 0);

private:
    struct Credential {
        std::string user, userid, password, ha1, realm;
    };
    using Clock = SipClock;

    // Receiving (SipContext.cpp, SipContextServer.cpp, SipContextClient.cpp)
    void handle_packet(const char* data, size_t len, const sockaddr_in& from, int conn);
    void process_packets(int timeout_ms);
    std::unique_ptr<SipEvent> next_event();
    // `bytes`: what the event holds against the server budget, in `share`, for `source`.
    void push_event(std::unique_ptr<SipEvent> e, size_t bytes = 0,
                    SipServerBudget::Share share = SipServerBudget::Share::common, uint32_t source = 0);
    bool has_work() const;
    void take_answers();
    void settle_contact(SipTransaction& tx);
    void look_ahead(const SipDialog& d);
    void mark_source(osip_message_t& req, const sockaddr_in& from);
    bool refuse_bad_request(const osip_message_t& req, const char* data, size_t len,
                            const sockaddr_in& from, int conn);
    void on_request(MessagePtr req, const sockaddr_in& from, int conn);
    void on_in_dialog_request(MessagePtr req, const sockaddr_in& from, int conn);
    void on_new_invite(MessagePtr req, const sockaddr_in& from, int conn);
    // A request the application never answers (set_answered_in_dialog).
    void leave_unanswered(SipTransaction& tx);
    void on_ack(MessagePtr ack);
    void on_cancel(MessagePtr req, const sockaddr_in& from, int conn);
    void on_response(MessagePtr res);
    void on_invite_response(SipTransaction& tx, MessagePtr res);
    void on_non_invite_response(SipTransaction& tx, MessagePtr res);
    void finish_client(SipTransaction& tx, int status);
    // Stores the response a client transaction heard; a challenge is noted for automatic_action.
    void keep_response(SipTransaction& tx, MessagePtr res);
    void fail_connection(int conn, const std::string& reason);
    void run_timers();
    void run_transaction_timers(Clock now);
    // One transaction's retransmission, time-out and end at `now`; true when it leaves the table.
    bool run_transaction_timer(SipTransaction& t, Clock now, bool udp);
    // When the sweeps next look at `t`: at `at` (0: not before it changes).
    void sweep_at(SipTransaction& t, Clock at);
    void run_dialog_timers(Clock now);
    void release_calls(Clock now);

    // Tables (SipContext.cpp)
    // `cid`: the call it belongs to (0 none), set before it enters the tables.
    SipTransaction* new_server_tx(MessagePtr req, const sockaddr_in& from, int conn, int cid = 0);
    SipTransaction* add_transaction(std::unique_ptr<SipTransaction> tx);
    // A transaction handed out by find_tx may be changed: the next sweep looks at it.
    SipTransaction* find_tx(int tid);
    const SipTransaction* peek_tx(int tid) const;
    SipTransaction* find_server_tx(const osip_message_t* req, const char* method);
    SipTransaction* find_merged_tx(const osip_message_t* req);
    void remove_transaction(int tid);
    // A server transaction now holds `bytes` of messages, besides its record, against the budget.
    void hold(SipTransaction& tx, size_t bytes);
    // Once its final answer is sent, a server transaction needs only that answer.
    void let_go_of_request(SipTransaction& tx);
    SipDialog* find_dialog(int did);
    SipDialog* find_dialog_for(const osip_message_t* msg, bool incoming_request);
    SipCall* find_call(int cid);
    void queue_event(int type, const SipTransaction* tx, const osip_message_t* req,
                     const osip_message_t* res, int did);
    void queue_call_event(int type, int cid, int did, const osip_message_t* req);

    // Building and sending (SipContextBuild.cpp)
    int send_client_request(MessagePtr req, int cid, int did, int rid, int conn_hint);
    int dispatch_client(SipTransaction& tx, int conn_hint);
    int send_ack_now(SipDialog& d, MessagePtr ack, const std::string& host);
    void send_overloaded(const osip_message_t& req, const sockaddr_in& from, int conn);
    int send_response(SipTransaction& tx, MessagePtr res);
    int send_stateless_response(const osip_message_t& req, int status, const sockaddr_in& from,
                                int conn, const char* allow);
    int send_stateless(osip_message_t& res, const sockaddr_in& from, int conn);
    int send_wire(const sockaddr_in& dest, const std::string& wire, int conn,
                  const std::string& host);
    // 0, -1 (no address), or 1 when the name was handed to the resolver: ask again after its answer.
    int request_destination(const osip_message_t* req, sockaddr_in& dest, std::string& host);
    int response_destination(const osip_message_t* res, sockaddr_in& dest, std::string& host);
    std::string local_ip(const sockaddr_in& dest) const;
    std::string local_ip_of(const osip_message_t* req);
    std::string via_for(const std::string& ip) const;
    MessagePtr build_request(const char* method, const char* to, const char* from,
                             const char* route, const char* request_uri);
    MessagePtr build_response(const osip_message_t& req, int did, const sockaddr_in& dest,
                              int status);
    MessagePtr build_in_dialog(SipDialog& d, const char* method);
    // `*out` is `method` built in dialog `did` when `may` lets the dialog send it now.
    int build_for_dialog(int did, const char* method, bool (*may)(const SipDialog&), MessagePtr* out);
    void add_common_headers(osip_message_t* m);
    void set_contact(osip_message_t* m, const char* user, const std::string& ip);
    static MessagePtr request_of_invite(const osip_message_t& invite, const char* method,
                                        const osip_to_t* to);

    // Calls (SipContextCalls.cpp)
    void end_call_later(SipCall& call, Clock delay);
    void send_cancel(SipTransaction& invite_tx);
    void send_bye(SipDialog& d);
    SipDialog* dialog_of_response(SipTransaction& tx, const osip_message_t& res);

    // Authentication and redirection (SipContextAuth.cpp)
    int retry_with_credentials(SipTransaction& tx);
    int follow_redirect(SipTransaction& tx);
    const Credential* credential_for(const osip_message_t* req, const std::string& realm) const;

    mutable RecursiveMutex mutex_;
    SipProtocol protocol_ = SipProtocol::udp;
    std::unique_ptr<SipTransport> transport_;
    SipTlsOptions tls_;
    std::string user_agent_;
    std::string listen_address_;
    std::map<int, std::unique_ptr<SipTransaction>> txs_;
    std::multimap<std::string, int> by_branch_;  // top Via branch -> tid
    std::map<std::string, int> by_request_;      // Call-ID, From tag, CSeq -> newest server tid
    // cid -> tid of every transaction whose cid is that call's: releasing a call looks at its
    // own transactions, not at the thousands that linger after calls.
    std::multimap<int, int> by_call_;
    // Client transactions whose response is a 401/407, until automatic_action has looked at them.
    std::set<int> challenged_;
    // (when, tid): the transactions the sweeps must look at, the earliest first. One that is not
    // here has nothing to do by time alone until something changes it.
    std::set<std::pair<Clock, int>> timers_;
    Clock next_sweep_ = 0;
    Clock next_release_ = 0;  // earliest asked release of a call (0: none)
    std::map<int, std::unique_ptr<SipDialog>> dialogs_;
    std::map<int, std::unique_ptr<SipCall>> calls_;
    std::map<int, std::unique_ptr<SipRegistration>> regs_;
    std::map<std::string, Credential> creds_;  // by user
    SipDnsCache dns_;
    // Written when an event is queued or a name is answered: wait_any wakes on it.
    int wake_fd_ = -1;
    std::unique_ptr<SipResolver> resolver_;
    struct WaitingAck {
        int did;
        MessagePtr ack;
    };
    std::vector<WaitingAck> waiting_acks_;  // ACKs whose next hop is being looked up
    struct QueuedEvent {
        std::unique_ptr<SipEvent> event;
        size_t bytes;  // held against the budget
        SipServerBudget::Share share;
        uint32_t source;
    };
    std::deque<QueuedEvent> events_;
    SipServerBudget budget_;
    size_t arriving_size_ = 0;  // about what the request being handled holds, parsed
    // Where the request being handled is charged; `none`: past the budget.
    SipServerBudget::Share arriving_share_ = SipServerBudget::Share::common;
    std::function<SipSender(uint32_t)> known_;
    std::set<std::string> answered_in_dialog_;
    int next_tid_ = 1, next_did_ = 1, next_cid_ = 1, next_rid_ = 1;
    unsigned long dropped_ = 0;
};

}  // namespace orvik::sip
