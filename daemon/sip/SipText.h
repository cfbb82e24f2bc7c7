// Small text and header helpers the SIP agent's parts share.
#pragma once

#include "sipstack/SipMessage.h"

#include <osipparser2/osip_message.h>

#include <cstddef>

// Bounded copy: over-long text is cut, the field always ends with its terminator.
void copy_text(char* dst, size_t size, const char* src);
using orvik::sip::parse_uri;
// The text behind a leading "sip:", or the text itself.
const char* without_scheme(const char* s);
// Removes the Route headers a built request carries.
void remove_routes(osip_message_t* m);
