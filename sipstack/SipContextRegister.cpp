// Registrations with a registrar, and requests outside any dialog.
#include "base/Mutex.h"
#include "sipstack/SipContext.h"

#include <strings.h>

#include <osipparser2/osip_parser.h>

#include <cstring>

namespace orvik::sip {

int SipContext::register_build_initial_register(const char* from, const char* registrar,
                                                const char* contact, int expires,
                                                MessagePtr* reg) {
    // The mutex is recursive, so register_send_register can call register_build_register while
    // already holding it.
    RecursiveMutexLock lock(mutex_);
    if (!reg) return -1;
    *reg = nullptr;
    // From and To both get `from`, because a REGISTER names the registered address in both
    // headers.
    MessagePtr m = build_request("REGISTER", from, from, nullptr, registrar);
    if (!m) return -1;
    // To carries no tag in a REGISTER.
    osip_generic_param_t* t = nullptr;
    osip_generic_param_get_byname(&m->to->gen_params, const_cast<char*>("tag"), &t);
    if (t) {
        osip_list_remove(&m->to->gen_params, osip_list_size(&m->to->gen_params) - 1);
        osip_generic_param_free(t);
    }
    if (contact && *contact) osip_message_set_contact(m.get(), contact);
    else set_contact(m.get(), m->from->url->username, local_ip_of(m.get()));
    // A negative `expires` means the default, so -1 becomes the header "Expires: 3600".
    if (expires < 0) expires = 3600;
    osip_message_set_expires(m.get(), std::to_string(expires).c_str());
    auto r = std::make_unique<SipRegistration>();
    r->rid = next_rid_++;
    r->expires = expires;
    // This copy is the template that each refresh clones, so a refresh needs no arguments but the
    // rid.
    r->last = clone_message(m.get());
    int rid = r->rid;
    regs_[rid] = std::move(r);
    *reg = std::move(m);
    return rid;
}

// Copies the last REGISTER sent for `rid` and bumps its CSeq by one (CSeq 5 becomes 6). It leaves
// Call-ID, From and To as they were, so the registrar sees the same binding refreshed.
int SipContext::register_build_register(int rid, int expires, MessagePtr* reg) {
    RecursiveMutexLock lock(mutex_);
    if (!reg) return -1;
    *reg = nullptr;
    auto it = regs_.find(rid);
    if (it == regs_.end() || !it->second->last) return -1;
    SipRegistration& r = *it->second;
    MessagePtr m = clone_message(r.last.get());
    if (!m) return -1;
    set_cseq_number(m.get(), cseq_number(m.get()) + 1);
    osip_via_t* via = static_cast<osip_via_t*>(osip_list_get(&m->vias, 0));
    // A fresh branch makes the copy a new transaction rather than a retransmission of the previous
    // one.
    set_param(&via->via_params, "branch", "z9hG4bK" + random_token(10));
    // A negative `expires` keeps the copied header. Otherwise every Expires header is removed,
    // walking backwards so that removing item i does not shift the items still to be visited.
    if (expires >= 0) {
        for (int i = osip_list_size(&m->headers) - 1; i >= 0; --i) {
            osip_header_t* h = static_cast<osip_header_t*>(osip_list_get(&m->headers, i));
            if (h && h->hname && strcasecmp(h->hname, "expires") == 0) {
                osip_list_remove(&m->headers, i);
                osip_header_free(h);
            }
        }
        osip_message_set_expires(m.get(), std::to_string(expires).c_str());
        r.expires = expires;
    }
    // Answer the last challenge again so a refresh is not challenged every time.
    clear_authorizations(&m->authorizations);
    clear_authorizations(&m->proxy_authorizations);
    // A refresh is sent without credentials when no challenge has been stored or no credential
    // matches its realm. The nonce count is raised before use, so successive refreshes send 1, 2,
    // 3 and so on.
    if (r.challenge.valid()) {
        if (const Credential* cred = credential_for(m.get(), r.challenge.realm())) {
            std::string uri = uri_text(m->req_uri);
            std::string value = r.challenge.authorization(cred->user, cred->userid, cred->password,
                                                          cred->ha1, "REGISTER", uri.c_str(),
                                                          ++r.nc, random_token(8));
            // The header answers the kind of challenge that was stored: a proxy challenge gets
            // Proxy-Authorization, a registrar challenge gets Authorization.
            if (r.challenge.proxy()) osip_message_set_proxy_authorization(m.get(), value.c_str());
            else osip_message_set_authorization(m.get(), value.c_str());
        }
    }
    *reg = std::move(m);
    return 0;
}

int SipContext::register_send_register(int rid, MessagePtr reg) {
    RecursiveMutexLock lock(mutex_);
    MessagePtr m = std::move(reg);
    auto it = regs_.find(rid);
    if (it == regs_.end()) return -1;
    // A null `reg` means a plain refresh that keeps the current expiry. The recursive lock lets
    // this nested call go through.
    if (!m && register_build_register(rid, -1, &m) < 0) return -1;
    if (!MSG_IS_REGISTER(m.get())) return -1;
    SipRegistration& r = *it->second;
    // What is actually sent becomes the template for the next refresh, including any edits the
    // caller made.
    r.last = clone_message(m.get());
    // An older attempt still in flight would report a stale result.
    for (auto& [id, tx] : txs_)
        if (tx->rid == rid && tx->owner == SipTxOwner::registration && !tx->finished())
            tx->owner = SipTxOwner::detached;
    // Any negative result from sending is reported as -1, and success as 0.
    return send_client_request(std::move(m), 0, 0, rid, 0) < 0 ? -1 : 0;
}

int SipContext::register_remove(int rid) {
    RecursiveMutexLock lock(mutex_);
    auto it = regs_.find(rid);
    if (it == regs_.end()) return -1;
    // Transactions still running for this rid are detached, so their final responses end them
    // without raising events.
    regs_.erase(it);
    for (auto& [id, tx] : txs_)
        if (tx->rid == rid && tx->owner == SipTxOwner::registration) tx->owner = SipTxOwner::detached;
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Out-of-dialog requests

int SipContext::message_build_request(MessagePtr* request, const char* method,
                                      const char* to, const char* from, const char* route) {
    RecursiveMutexLock lock(mutex_);
    if (!request || !method || !*method) return -1;
    // INVITE, REGISTER, ACK, CANCEL and BYE are refused; this builder makes only out-of-dialog
    // requests of other methods.
    if (!strcmp(method, "INVITE") || !strcmp(method, "REGISTER") || !strcmp(method, "ACK") ||
        !strcmp(method, "CANCEL") || !strcmp(method, "BYE"))
        return -1;
    *request = build_request(method, to, from, route, nullptr);
    return *request ? 0 : -1;
}

int SipContext::message_send_request(MessagePtr request) {
    RecursiveMutexLock lock(mutex_);
    return send_client_request(std::move(request), 0, 0, 0, 0);
}

int SipContext::message_build_answer(int tid, int status, MessagePtr* answer) {
    // Answers to these requests go through the same tid-keyed path as call answers.
    return call_build_answer(tid, status, answer);
}

int SipContext::message_send_answer(int tid, int status, MessagePtr answer) {
    return call_send_answer(tid, status, std::move(answer));
}

int SipContext::options_build_request(MessagePtr* request, const char* to,
                                      const char* from, const char* route) {
    // OPTIONS is simply an out-of-dialog request of that method, so it shares the message builder
    // and its checks.
    return message_build_request(request, "OPTIONS", to, from, route);
}

int SipContext::options_send_request(MessagePtr request) {
    return message_send_request(std::move(request));
}

}  // namespace orvik::sip
