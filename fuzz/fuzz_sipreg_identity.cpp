// What peers and servers put in front of the SIP agent's registrations and INFO handling:
// display names, INFO bodies, and REGISTER answers (Via received/rport, Contact expires,
// challenge realms). Any bytes are decoded without a crash and within their bounds.
#include <osipparser2/osip_parser.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "daemon/sip/SipInfo.h"
#include "daemon/sip/SipRegistrar.h"
#include "sipstack/SipContext.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);

    PeerIdentity id = decode_display_name(text.c_str());
    if (id.name.size() > PeerIdentity::kMaxName) abort();

    std::string value;
    char c = dtmf_from_info(text.data(), text.size(), &value);
    if (value.size() > 64) abort();
    if (c && !value.empty() && value.find_first_not_of(' ') == std::string::npos) abort();

    orvik::sip::SipContext::init_library();
    osip_message_t* msg = nullptr;
    if (osip_message_init(&msg) != 0) return 0;
    if (osip_message_parse(msg, text.data(), text.size()) == 0) {
        std::string address;
        int port = 0;
        via_public_address(msg, 5060, &address, &port);
        int interval = learned_interval(msg);
        if (interval != -1 && interval < 30) abort();
        challenge_realm(msg);
    }
    osip_message_free(msg);
    return 0;
}
