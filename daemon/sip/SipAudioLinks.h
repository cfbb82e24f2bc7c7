// What the talk audio pipeline asks of the SIP agent: a busy tone heard ends the call.
// The other components' links (prompts, recorder, player, local audio) join this class.
#pragma once

#include "media/audio/OrvikAudio.h"

class OrvikSipTalk;

class SipAudioLinks : public OrvikAudioLinks {
public:
    explicit SipAudioLinks(OrvikSipTalk& sip) : m_sip(sip) {}
    void stop_talk() override;

private:
    OrvikSipTalk& m_sip;
};
