// A SIP context pumped by the tests, with the events it reported kept in order.
#pragma once

#include "sipstack/SipContext.h"

#include <chrono>
#include <deque>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

namespace orvik::sip::test {

struct SipPeer {
    SipContext ctx;
    std::deque<std::unique_ptr<SipEvent>> events;
    std::vector<int> history;  // every event type seen, in order

    // Polls this context once (up to `ms`) and keeps what it reported.
    void pump(int ms = 5) {
        for (;;) {
            auto e = ctx.wait_event(0, ms);
            if (!e) break;
            ctx.default_action(*e);
            history.push_back(e->type);
            events.push_back(std::move(e));
            ms = 0;
        }
        ctx.automatic_action();
    }
};

// Pumps every peer until `who` reported an event of `type`; takes it out of its queue.
inline std::unique_ptr<SipEvent> expect_event(SipPeer& who, int type,
                                              std::initializer_list<SipPeer*> others,
                                              int timeout_ms = 3000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        for (auto it = who.events.begin(); it != who.events.end(); ++it) {
            if ((*it)->type == type) {
                auto e = std::move(*it);
                who.events.erase(it);
                return e;
            }
        }
        if (std::chrono::steady_clock::now() > end) return nullptr;
        who.pump(5);
        for (SipPeer* p : others) p->pump(0);
    }
}

inline std::string body_of(const osip_message_t* m) {
    osip_body_t* b = nullptr;
    osip_message_get_body(m, 0, &b);
    return b && b->body ? std::string(b->body, b->length) : std::string();
}

inline std::string header_of(const osip_message_t* m, const char* name) {
    osip_header_t* h = nullptr;
    osip_message_header_get_byname(m, name, 0, &h);
    return h && h->hvalue ? h->hvalue : "";
}

inline std::string to_tag(const osip_message_t* m) {
    osip_generic_param_t* t = nullptr;
    if (m && m->to) osip_generic_param_get_byname(&m->to->gen_params, const_cast<char*>("tag"), &t);
    return t && t->gvalue ? t->gvalue : "";
}

}  // namespace orvik::sip::test
