// Application messages (door opening, elevator, slave units, centre notices) carried as SIP
// MESSAGE requests whose body is an XML document under "params". The router dispatches every
// received MESSAGE by its event path and answers it 200 or 480 with the envelope, hands the
// responses to our own MESSAGEs back to the same handlers, relays "/special/..." events to
// the user interface, and is the one sender of MESSAGE requests.
#pragma once

#include <netinet/in.h>

#include <cstddef>

#include <osipparser2/osip_message.h>

class SipAgent;
class xml_doc;

namespace orvik::sip {
class SipContext;
struct SipEvent;
}  // namespace orvik::sip

// A route handler: the peer's URI text, the received document (for a response with
// resultCode set), a zeroed kReplySize buffer whose XML text becomes the base of the answer,
// and whether this is a response. 0 answers 200, anything else 480.
typedef int (*app_handler)(const char* peer_uri, xml_doc& body, char* reply, int is_response);

struct app_route {
    char path[128];
    app_handler handler;
};

// Filled by the host's slave table and the slave link; unset hooks refuse. source is where
// the request came from, as "sip:src@ip:port" (the datagram's or the connection's source).
struct SlaveHooks {
    int (*heart_beat)(const char* peer_uri, const char* source, xml_doc& body, char* reply) = nullptr;
    int (*register_slave)(const char* peer_uri, const char* source, xml_doc& body, char* reply) = nullptr;
    // 1 when the answer is from our host and keeps the link.
    int (*heartbeat_answered)(const char* peer_uri) = nullptr;
    // 1 when the request is from the unit's family: its host, or one of its extension units.
    int (*from_family)(const char* peer_uri, const char* source) = nullptr;
};

class MsgRouter {
public:
    using SipContext = orvik::sip::SipContext;
    using SipEvent = orvik::sip::SipEvent;

    static constexpr int kMaxRoutes = 64;
    static constexpr int kPathSize = 128;
    static constexpr int kReplySize = 4096;
    static constexpr const char* kSpecial = "/special/";

    explicit MsgRouter(SipAgent& agent);
    ~MsgRouter();
    MsgRouter(const MsgRouter&) = delete;
    MsgRouter& operator=(const MsgRouter&) = delete;

    // Appends a route; ignored once kMaxRoutes are in use.
    void add_handler(const char* path, app_handler handler);
    // An out-of-dialog MESSAGE request: dispatched and answered.
    void on_message(SipContext* ctx, const SipEvent* event);
    // A response to one of our MESSAGE requests.
    void on_response(SipContext* ctx, const SipEvent* event);
    // Sends one MESSAGE to `to` through the agent (nothing when empty); body may be NULL.
    void send_message(const char* to, const char* body);
    // The door-opening event to the peer of the current call.
    void unlock(int index);
    void host2id(const char* to);

    // The handler of an event path, or NULL.
    app_handler find(const char* path) const;
    // The event path of a document: event_url, else "/app/event". -1 (and "") when it has
    // neither or it does not fit.
    static int event_path(const xml_doc& doc, char* out, size_t size);
    // "scheme:user@host[:port]"; -1 (and "") when the URI is missing or does not fit.
    static int peer_uri_text(const osip_uri_t* uri, char* out, size_t size);
    // The answer body for a request: the reply text with the envelope added.
    // The sender of a received request as the socket saw it: "sip:src@ip:port"; -1 (and "")
    // for an address of another family.
    static int source_uri_text(const sockaddr_in& from, char* out, size_t size);
    // ... or as its top Via (received, rport) has it.
    static int source_uri_text(const osip_message_t* req, char* out, size_t size);
    // Whether the sender of a request for path (From peer_uri, come from source) may send it:
    // door and video events only from the far end of the call in progress, "/slave/" events
    // only from the unit's family, "/msg/" events only from the talk server's address.
    bool sender_entitled(const char* path, const char* peer_uri, const char* source);
    static void build_answer(const char* reply, const xml_doc& request, const char* path, int status, xml_doc& out);

    SipAgent& agent() { return m_agent; }

    app_route m_routes[kMaxRoutes] = {};
    int m_count = 0;
    SlaveHooks m_slave_hooks;
    // The sender of the request in hand (SIP loop thread only).
    char m_source[kPathSize] = {};

private:
    SipAgent& m_agent;
};

extern MsgRouter g_msg_router;
