// The SIP agent as the daemon's services see it, and what the agent hands them in return.
// The services (message router and centre, host, discovery, the "/talk" service) call the agent
// through SipAgent; the agent reports what it receives through a SipAgentObserver and runs
// their periodic work on its loop. Globals.cpp hands the service objects the agent; main.cpp
// hands it to the "/talk" service and wires the agent's side.
#pragma once

#include "base/Mutex.h"

#include <cstdint>
#include <string>

namespace orvik::sip {
class SipContext;
struct SipEvent;
}  // namespace orvik::sip

// Extra targets of the next outgoing call, filled by "/talk/sip/call".
struct ExtraUrl {
    char url[64];
    int used;
};
extern ExtraUrl g_extra_urls[10];

// Targets found on the LAN (the discovered unit and its extension units); read when a call
// is placed.
struct ForwardUrls {
    int found;
    char url[64];
    int count;
    char slave_urls[9][64];
};
extern ForwardUrls g_forward_urls;
// Held while the record is written or read; nothing is locked inside it.
extern Mutex g_forward_lock;

// Two SIP URI texts with hosts equal as texts and equal ports (none counts as 5060).
bool sip_same_address(const char* a, const char* b);
// Two SIP URI texts with hosts equal as texts, whatever their ports.
bool sip_same_host(const char* a, const char* b);
// The IPv4 address (network order) a SIP URI text's host is written as; 0 for a name or none.
uint32_t sip_host_address(const char* uri);

class SipAgent {
public:
    // The UDP port the unit's own URLs carry.
    static constexpr int kSipPort = 5060;

    virtual ~SipAgent() = default;

    // The accounts, as copies taken under the agent's account lock.
    virtual std::string talk_id() const = 0;
    virtual std::string talk_domain() const = 0;
    virtual std::string sip_user() const = 0;
    virtual std::string remote_uri() const = 0;
    virtual std::string sip_account_uri(bool at_realm) const = 0;
    // The account a registrar holds: the SIP one if registered, else the talk one under `id`,
    // else "".
    virtual std::string registered_account(const std::string& id) const = 0;
    virtual bool is_talk_server(const char* uri) = 0;
    virtual bool is_sip_server(const char* uri) = 0;
    // Set once, by the agent's init, when its stacks and the call's media exist; read with
    // acquire. The "/talk" service starts before them: until then nothing may reach the
    // stacks, the contexts or the media (start, invite, switch_video).
    virtual bool ready() const = 0;
    // Whether a request with this From URI, come from `source` ("sip:x@ip:port", where it
    // really came from), is the far end of the call in progress: the From's user and host are
    // the call's remote ones, and the source is the far end's host or that of the server the
    // call runs through. False once the call has ended.
    virtual bool from_call_peer(const char* from, const char* source) = 0;
    // Whether a request come from `source` ("sip:x@ip:port") comes from the talk server that
    // "/sys/talk/server" names, by address: a name counts by the address it resolves to.
    virtual bool from_talk_server(const char* source) = 0;
    // Registrations begun anew from the configuration.
    virtual int start() = 0;

    // The call.
    virtual bool busy() = 0;
    virtual bool answered() const = 0;
    virtual int invite(const char* url, int type, const char* user_header) = 0;
    virtual void answer(int ex, const char* user_header) = 0;
    virtual void hangup(int code) = 0;
    virtual void stop_talk() = 0;
    virtual int send_dtmf(const char* digits) = 0;
    virtual void switch_video(int mode) = 0;

    // One MESSAGE to `to` from the account that serves it (nothing when empty or before
    // ready()); body may be null.
    virtual void send_message(const char* to, const char* body) = 0;
};

// A component made before the agent reaches it through this; called only once the agent exists.
using SipAgentAccess = SipAgent& (*)();

// What the agent delivers, called on its loop thread. Unset, nothing is delivered.
class SipAgentObserver {
public:
    using SipContext = orvik::sip::SipContext;
    using SipEvent = orvik::sip::SipEvent;

    virtual ~SipAgentObserver() = default;
    // An out-of-dialog MESSAGE request; the observer answers it on ctx.
    virtual void message_received(SipContext* ctx, const SipEvent* event) { (void)ctx, (void)event; }
    // A response to one of our MESSAGE requests.
    virtual void message_answered(SipContext* ctx, const SipEvent* event) { (void)ctx, (void)event; }
    // An outgoing call is placed to `target` (the call lock is held).
    virtual void call_placed(const char* target) { (void)target; }
};
