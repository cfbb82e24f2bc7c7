/*
 * Reads DTMF digits from the body of an in-dialog INFO and acts on them (video source, door
 * opening or a digit notice to the user interface), builds this unit's display name from the
 * configuration, and decodes a peer's display name into building, unit, floor and family for
 * "/ui/talk/host2id". The parsing helpers are free functions that SipInfo's methods call. Every
 * notice goes through the agent's notify under a CallGuard, so it goes out once the outermost
 * guard is gone rather than under the call lock.
 */
#include "daemon/sip/SipInfo.h"

#include <osipparser2/osip_parser.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/xml_doc.h"
#include "base/SysConfig.h"
#include "daemon/sip/OrvikSipTalk.h"

namespace {

constexpr size_t kMaxDtmfValue = 64;
constexpr size_t kMaxDisplay = 127;
constexpr size_t kMaxParts = 64;

int number(const std::string& s) { return atoi(s.c_str()); }

}  // namespace

// Only the first '=' is checked, and "Signal" must stand right before it. For example,
// "Signal=1\r\n" gives '1', and "Signal= 1 1\r\n" loses its spaces to "11" and gives '#'. The
// values 10 to 15 map to *, #, A, B, C and D.
char dtmf_from_info(const char* body, size_t len, std::string* value_out) {
    if (!body || len == 0) return 0;
    const char* end = body + len;
    const char* eq = static_cast<const char*>(memchr(body, '=', len));
    if (!eq || eq - body < 6 || memcmp(eq - 6, "Signal", 6) != 0) return 0;
    const char* v = eq + 1;
    const char* stop = v;
    while (stop < end && *stop != '\r' && *stop != '\n' && *stop != '\0') ++stop;
    // A value must be a whole line: without a line end the body may have been cut.
    if (stop == end || *stop == '\0') return 0;
    size_t n = static_cast<size_t>(stop - v);
    // An empty value or one over 64 characters carries nothing, and then value_out is left
    // untouched.
    if (n == 0 || n > kMaxDtmfValue) return 0;
    std::string value(v, n);
    // The value is handed out even when it maps to no character (for example "99"), so the caller
    // can still print it.
    if (value_out) *value_out = value;
    std::string digits;
    for (char c : value)
        if (c != ' ') digits += c;
    if (digits.size() == 1) return static_cast<unsigned char>(digits[0]) == 0xFF ? 0 : digits[0];
    static const char* const kCodes[] = {"10", "11", "12", "13", "14", "15"};
    static const char kChars[] = {'*', '#', 'A', 'B', 'C', 'D'};
    for (size_t i = 0; i < 6; ++i)
        if (digits == kCodes[i]) return kChars[i];
    return 0;
}

// With the building display on, a resident unit in building 2, unit 3, floor 4, family 5 reads
// "M-2-3-405", and "-name" is appended when a name is set. Without it, only the name is used, read
// no further than its array.
std::string unit_display_name(const SysConfigValues& c, int panel) {
    char text[kMaxDisplay + 1] = {};
    if (c.talk_orvik_display) {
        if (panel && c.panel_mode == 0)
            snprintf(text, sizeof text, "P-%d-%d-%d", c.talk_building, c.talk_unit, c.panel_index);
        else if (panel && c.panel_mode == 1)
            snprintf(text, sizeof text, "W-%04d", c.panel_index);
        else
            snprintf(text, sizeof text, "%c-%d-%d-%d%02d", panel ? 'F' : 'M', c.talk_building, c.talk_unit,
                     c.talk_floor, c.talk_family);
        std::string name = text;
        if (c.talk_name[0]) name += std::string("-") + c.talk_name;
        return name.substr(0, kMaxDisplay);
    }
    return std::string(c.talk_name, strnlen(c.talk_name, sizeof c.talk_name)).substr(0, kMaxDisplay);
}

PeerIdentity decode_display_name(const char* text) {
    PeerIdentity id;
    std::string whole = text ? text : "";
    std::vector<std::string> parts;
    size_t at = 0;
    // The text is split on '-' into at most 64 parts, and anything after the 64th part is dropped.
    while (parts.size() < kMaxParts) {
        size_t dash = whole.find('-', at);
        parts.push_back(whole.substr(at, dash == std::string::npos ? std::string::npos : dash - at));
        if (dash == std::string::npos) break;
        at = dash + 1;
    }
    // Parts are counted from 1. A missing part reads as "", which number() turns into 0.
    auto part = [&parts](size_t n) { return n <= parts.size() ? parts[n - 1] : std::string(); };
    auto name_from = [&](size_t n) {
        if (n > parts.size()) return;
        id.has_name = true;
        id.name = parts[n - 1].substr(0, PeerIdentity::kMaxName);
    };
    // A kind needs at least one dash, so text with no '-' falls to the default and is taken whole
    // as the name.
    char kind = parts.size() > 1 && !parts[0].empty() ? parts[0][0] : 0;
    switch (kind) {
    case 'C':
        id.family = number(part(2));
        name_from(3);
        break;
    case 'P':
        id.building = number(part(2));
        id.unit = number(part(3));
        id.floor = 99;
        id.family = number(part(4));
        name_from(5);
        break;
    case 'W':
        id.floor = 99;
        id.family = number(part(2));
        name_from(3);
        break;
    case 'F':
    case 'M': {
        // With "M-2-3-405-Anna", place 405 gives floor 4 and family 5. Only part 5 becomes the
        // name, so a name that contains dashes is cut at its first one.
        int place = number(part(4));
        id.building = number(part(2));
        id.unit = number(part(3));
        id.floor = place / 100;
        id.family = place % 100;
        name_from(5);
        break;
    }
    default:
        id.has_name = true;
        id.name = whole.substr(0, PeerIdentity::kMaxName);
        break;
    }
    return id;
}

void SipInfo::on_dtmf_info(const osip_message_t* request) {
    osip_body_t* body = nullptr;
    if (!request || osip_message_get_body(request, 0, &body) < 0 || !body || !body->body) return;
    std::string value;
    char c = dtmf_from_info(body->body, body->length, &value);
    if (!value.empty()) printf("This is dtmf %s\n", value.c_str());
    if (!c) return;
    printf("This is dtmf %c\n", c);
    // In this mode, digits 1 to 5 still switch the video, but no door opens. Every digit is sent
    // as its character code.
    if (g_special_dtmf) {
        printf("This is bas dtmf %c\n", c);
        if (c >= '1' && c <= '5') switch_video(c - '1');
        xml_doc doc;
        doc.set_int("/params/dtmf", static_cast<unsigned char>(c));
        OrvikSipTalk::CallGuard guard(m_agent);
        m_agent.notify("/ui/r290/dtmf", doc.text());
        return;
    }
    printf("This is dtmf %c\n", c);
    // Digits 1 to 5 pick video sources 0 to 4, and '#', '0' and '*' open doors 0, 1 and 2. Any
    // other digit is ignored.
    if (c >= '1' && c <= '5')
        switch_video(c - '1');
    else if (c == '#')
        unlock(0);
    else if (c == '0')
        unlock(1);
    else if (c == '*')
        unlock(2);
}

void SipInfo::switch_video(int index) {
    // A switch set by set_video_switch takes the request instead of the media engine.
    if (m_switch_video)
        m_switch_video(index);
    else
        m_agent.m_media.switch_video(index);
}

void SipInfo::unlock(int index) {
    xml_doc doc;
    doc.set_int("/params/index", index);
    OrvikSipTalk::CallGuard guard(m_agent);
    m_agent.notify("/ui/r290/unlock", doc.text());
}

void SipInfo::set_display_name(osip_from_t* header) {
    if (!header) return;
    // The configuration snapshot is read on each call, so a changed name shows in the next header
    // sent.
    std::string quoted = "\"" + unit_display_name(*g_sys_config.snapshot(), g_panel) + "\"";
    orvik::sip::replace_text(header->displayname, quoted.c_str());
}

void SipInfo::apply_display_name(osip_from_t* header) {
    if (header) set_display_name(header);
}

void SipInfo::host2id(const osip_from_t* header) {
    if (!header || !header->url || !header->url->username || !header->displayname) return;
    std::string name = header->displayname;
    // The first and last characters are dropped as quotes, and a lone '"' leaves an empty name.
    if (!name.empty() && name[0] == '"') name = name.size() >= 2 ? name.substr(1, name.size() - 2) : std::string();
    PeerIdentity id = decode_display_name(name.c_str());
    xml_doc doc;
    doc.set_int("/params/building", id.building);
    doc.set_int("/params/unit", id.unit);
    doc.set_int("/params/floor", id.floor);
    doc.set_int("/params/family", id.family);
    doc.set_text("/params/host", header->url->username);
    if (id.has_name && !id.name.empty()) doc.set_text("/params/name", id.name.c_str());
    OrvikSipTalk::CallGuard guard(m_agent);
    m_agent.notify("/ui/talk/host2id", doc.text());
}
