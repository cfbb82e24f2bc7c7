// DTMF digits that a peer sends in SIP INFO requests, the display name that tells peers
// where this unit sits in the building, and the reverse: a peer's place read from its
// display name and reported to the user interface.
#pragma once

#include <osipparser2/osip_message.h>

#include <cstddef>
#include <functional>
#include <string>

class OrvikSipTalk;
struct SysConfigValues;

// A peer's place in the building as its display name tells it.
struct PeerIdentity {
    int building = 0;
    int unit = 0;
    int floor = 0;
    int family = 0;
    bool has_name = false;
    std::string name;  // at most kMaxName characters
    static constexpr size_t kMaxName = 255;
};

// The DTMF character that an INFO body carries in its "Signal=" line, or 0 when the body
// carries none (no such line, no line end after the value, an unknown value).
// `value` (may be null) receives the value as it stood, before its spaces were removed.
char dtmf_from_info(const char* body, size_t len, std::string* value = nullptr);

// This unit's display name, unquoted and cut to 127 characters.
std::string unit_display_name(const SysConfigValues& c, int panel);

// Reads building, unit, floor, family and name from an unquoted display name.
PeerIdentity decode_display_name(const char* text);

class SipInfo {
public:
    explicit SipInfo(OrvikSipTalk& agent) : m_agent(agent) {}
    SipInfo(const SipInfo&) = delete;
    SipInfo& operator=(const SipInfo&) = delete;

    // An in-dialog INFO: door opening, video source or the digit notice.
    void on_dtmf_info(const osip_message_t* request);
    // Display name of a From or To header that this unit sends.
    void set_display_name(osip_from_t* header);
    void apply_display_name(osip_from_t* header);
    // Decodes the peer's display name and reports it ("/ui/talk/host2id").
    void host2id(const osip_from_t* header);

    // Replaces the media engine's video-source switch (0 camera, 1..4 media feeds); tests
    // watch the requests here.
    void set_video_switch(std::function<void(int)> fn) { m_switch_video = std::move(fn); }

private:
    void switch_video(int index);
    void unlock(int index);

    OrvikSipTalk& m_agent;
    std::function<void(int)> m_switch_video;
};
