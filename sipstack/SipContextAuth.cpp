// Credentials, answering a digest challenge, and following a redirect.
#include "base/Mutex.h"
#include "sipstack/SipContext.h"

#include <osipparser2/osip_parser.h>

namespace orvik::sip {

namespace {

// Into the parsed lists, so the next challenge can see which nonce was answered.
void set_authorization(osip_message_t* m, const SipDigest& digest, const std::string& value) {
    // The challenge's proxy flag picks the header: a proxy's challenge is answered in
    // Proxy-Authorization, any other in Authorization.
    if (digest.proxy()) osip_message_set_proxy_authorization(m, value.c_str());
    else osip_message_set_authorization(m, value.c_str());
}

// Gives a resent request a fresh top-Via branch, so it starts a new transaction instead of
// repeating the challenged or redirected one; "z9hG4bK" is the RFC 3261 branch prefix.
void new_branch(osip_message_t* m) {
    osip_via_t* via = static_cast<osip_via_t*>(osip_list_get(&m->vias, 0));
    set_param(&via->via_params, "branch", "z9hG4bK" + random_token(10));
}

}  // namespace

// Keeps one credential per user name, and a later call for the same user replaces the earlier
// entry. Null optional fields are stored as empty strings, and a null or empty user is refused
// with -1.
int SipContext::add_authentication_info(const char* user, const char* userid,
                                        const char* password, const char* ha1, const char* realm) {
    RecursiveMutexLock lock(mutex_);
    if (!user || !*user) return -1;
    Credential c;
    c.user = user;
    c.userid = userid ? userid : "";
    c.password = password ? password : "";
    c.ha1 = ha1 ? ha1 : "";
    c.realm = realm ? realm : "";
    creds_[user] = c;
    return 0;
}

void SipContext::clear_authentication_info() {
    RecursiveMutexLock lock(mutex_);
    creds_.clear();
}

// Looks in three steps. First, the From user's credential, if its realm is empty or equal. Next,
// any credential whose realm matches exactly. Last, the single stored credential when there is
// just one and it has no realm. For example, with only {alice, realm ""} and a request from bob
// for realm "x", steps one and two miss and step three returns alice.
const SipContext::Credential* SipContext::credential_for(const osip_message_t* req,
                                                          const std::string& realm) const {
    if (req->from && req->from->url && req->from->url->username) {
        auto it = creds_.find(req->from->url->username);
        if (it != creds_.end() && (it->second.realm.empty() || it->second.realm == realm))
            return &it->second;
    }
    for (const auto& [user, c] : creds_)
        if (!c.realm.empty() && c.realm == realm) return &c;
    if (creds_.size() == 1 && creds_.begin()->second.realm.empty()) return &creds_.begin()->second;
    return nullptr;
}

int SipContext::retry_with_credentials(SipTransaction& tx) {
    // Set before any early return, so on_invite_response will not hold the call open for a second
    // retry.
    tx.retried = true;
    SipDigest digest;
    if (digest.parse(tx.response.get()) < 0) return -1;
    // The nonce equals the one this request already answered, which dispatch_client recorded, so
    // the credentials were turned down; answering again would only repeat the refusal.
    if (!tx.auth_nonce.empty() && tx.auth_nonce == digest.nonce()) return -1;
    const Credential* cred = credential_for(tx.request.get(), digest.realm());
    if (!cred) return -1;
    MessagePtr req = clone_message(tx.request.get());
    if (!req) return -1;
    // Only the earlier answers of the challenged kind are dropped; the other header list is kept.
    clear_authorizations(digest.proxy() ? &req->proxy_authorizations : &req->authorizations);
    // The new request is a new transaction in the same Call-ID, so its CSeq goes up by one.
    unsigned cseq = cseq_number(req.get()) + 1;
    set_cseq_number(req.get(), cseq);
    new_branch(req.get());
    std::string uri = uri_text(req->req_uri);
    // The literal 1 matches the nc stored for a registration below, and each retry gets a fresh
    // random token.
    std::string value = digest.authorization(cred->user, cred->userid, cred->password, cred->ha1,
                                             req->sip_method, uri.c_str(), 1, random_token(8));
    set_authorization(req.get(), digest, value);
    // A registration keeps the challenge, a reset count and a copy of the signed request, so its
    // refreshes can start from them.
    if (tx.rid > 0) {
        auto it = regs_.find(tx.rid);
        if (it != regs_.end()) {
            SipRegistration& reg = *it->second;
            reg.challenge = digest;
            reg.nc = 1;
            reg.last = clone_message(req.get());
        }
    }
    // Raises the call's and the dialog's CSeq to the new number, so later requests never reuse it
    // or go below it.
    SipCall* call = find_call(tx.cid);
    if (call) call->cseq = cseq;
    for (auto& [id, d] : dialogs_)
        if (d->did == tx.did && d->local_cseq < cseq) d->local_cseq = cseq;
    int tid = send_client_request(std::move(req), tx.cid, tx.did, tx.rid, tx.conn);
    if (tid < 0) return -1;
    // A detached original stays detached in its replacement.
    if (tx.owner == SipTxOwner::detached) find_tx(tid)->owner = SipTxOwner::detached;
    // The call now follows the new INVITE transaction. release_at = 0 undoes the delayed release
    // that on_invite_response set for a retryable failure.
    if (call && tx.invite()) {
        call->invite_tid = tid;
        call->release_at = 0;
    }
    return 0;
}

// Resends the INVITE to the first Contact of the response. It is refused when that Contact has no
// host, when the call is gone, or when the call was cancelled.
int SipContext::follow_redirect(SipTransaction& tx) {
    tx.retried = true;
    osip_contact_t* ct = nullptr;
    osip_message_get_contact(tx.response.get(), 0, &ct);
    SipCall* call = find_call(tx.cid);
    if (!ct || !ct->url || !ct->url->host || !call || call->cancelled) return -1;
    MessagePtr req = clone_message(tx.request.get());
    if (!req) return -1;
    // The Contact URI becomes the Request-URI and the Routes are cleared. With no Route,
    // request_destination sends straight to the new target.
    osip_uri_free(req->req_uri);
    req->req_uri = nullptr;
    osip_uri_clone(ct->url, &req->req_uri);
    clear_routes(&req->routes);
    unsigned cseq = cseq_number(req.get()) + 1;
    set_cseq_number(req.get(), cseq);
    call->cseq = cseq;
    new_branch(req.get());
    // Dialog, registration and connection are all zero: the new target gets no dialog or
    // connection from the old one.
    int tid = send_client_request(std::move(req), tx.cid, 0, 0, 0);
    if (tid < 0) return -1;
    call->invite_tid = tid;
    call->release_at = 0;
    return 0;
}

}  // namespace orvik::sip
