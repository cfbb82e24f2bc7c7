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

private:
    // Slices the channel's pictures while the call's packetization needs it, one slice per
    // picture otherwise.
    void follow_packetization();
    // The slices of a picture, each as one packet, the marker on the last; false when one was
    // not queued.
    bool pack_slices(uint32_t timestamp_ms, const uint8_t* p, int len);

    rf3984 m_rtp;
    // What the channel was last given (0: one slice per picture).
    int m_slice_bytes = 0;
};
