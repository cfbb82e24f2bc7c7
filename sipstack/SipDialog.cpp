/*
 * Keeps the state of one dialog. The constructor takes both sides and their tags from the INVITE
 * (and, as caller, from the response), and take_target and take_route_set fill in where requests
 * go. Two small state machines track the dialog's life and our 2xx's wait for an ACK. Each
 * transition moves only from the states it names and leaves any other state unchanged.
 */
#include "sipstack/SipDialog.h"

#include <osipparser2/osip_parser.h>
#include <osipparser2/osip_port.h>

namespace orvik::sip {

SipDialog::SipDialog(int d, int c, bool as_uac, const osip_message_t& invite,
                     const osip_message_t* response, const std::string& tag)
    : did(d), cid(c), uac(as_uac), call_id(call_id_text(&invite)), invite_cseq(cseq_number(&invite)) {
    // As caller the peer's tag comes from the response's To, so that To is used instead of the
    // INVITE's To when a response is given.
    if (uac) {
        local = clone_from(invite.from);
        remote = clone_from(response ? response->to : invite.to);
        local_cseq = invite_cseq;
    } else {
        remote = clone_from(invite.from);
        local = clone_from(invite.to);
        // As callee our tag is added to a copy of the To, so local_tag below reads it back from
        // there.
        if (local) osip_from_set_tag(local.get(), osip_strdup(tag.c_str()));
    }
    local_tag = tag_of(local.get());
    remote_tag = tag_of(remote.get());
}

void SipDialog::confirm() {
    if (state_ == SipDialogState::early) state_ = SipDialogState::confirmed;
    else if (state_ == SipDialogState::ended_early) state_ = SipDialogState::ended;
}

void SipDialog::end() {
    if (state_ == SipDialogState::early) state_ = SipDialogState::ended_early;
    else if (state_ == SipDialogState::confirmed) state_ = SipDialogState::ended;
}

void SipDialog::await_ack() {
    if (ack_wait_ == SipAckWait::none) ack_wait_ = SipAckWait::waiting;
}

void SipDialog::defer_bye() {
    if (ack_wait_ == SipAckWait::waiting) ack_wait_ = SipAckWait::waiting_then_bye;
}

bool SipDialog::stop_waiting_ack() {
    // Reads and resets together: a held BYE is reported once, then the wait returns to none.
    bool bye = ack_wait_ == SipAckWait::waiting_then_bye;
    ack_wait_ = SipAckWait::none;
    return bye;
}

void SipDialog::take_target(const osip_message_t& m, const osip_uri_t* fallback) {
    osip_contact_t* ct = nullptr;
    osip_message_get_contact(&m, 0, &ct);
    if (ct && ct->url) remote_target = uri_text(ct->url);
    else if (remote_target.empty()) remote_target = uri_text(fallback);
}

void SipDialog::take_route_set(const osip_message_t& m) {
    routes.clear();
    int n = osip_list_size(&m.record_routes);
    for (int k = 0; k < n; ++k) {
        // The caller reverses the list: Record-Route A, B, C gives routes C, B, A, while the
        // callee keeps A, B, C.
        int i = uac ? n - 1 - k : k;
        auto* rr = static_cast<osip_record_route_t*>(osip_list_get(&m.record_routes, i));
        char* s = nullptr;
        if (osip_record_route_to_str(rr, &s) == 0 && s) {
            routes.push_back(s);
            osip_free(s);
        }
    }
}

}  // namespace orvik::sip
