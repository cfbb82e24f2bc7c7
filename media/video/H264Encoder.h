// The H.264 stream of hardware encoder channel 0, packetized with rf3984 for the call.
#pragma once

#include "media/video/MediaEncoder.h"
#include "media/rtp/rf3984.h"

class H264Encoder : public MediaEncoder {
public:
    // Largest slice the channel gives while the call takes single NAL unit packets only: each
    // slice's unit fits one packet of the size fragments have.
    static constexpr int kSingleNalSliceBytes = Media::kPayloadMax;

    H264Encoder(VideoEncoder& owner, int channel);
    ~H264Encoder() override;
    int process() override;
    // The call ended: the next call's oversized units are reported anew.
    void call_ended() { m_rtp.new_call(); }

private:
    // Slices the channel's pictures while the call's packetization needs it, one slice per
    // picture otherwise; asked once per change, whether or not the channel can.
    void follow_packetization();

    rf3984 m_rtp;
    // The packetization the channel's pictures are made for.
    bool m_single_nal = false;
    // What the channel last took (0: one slice per picture).
    int m_slice_bytes = 0;
};
