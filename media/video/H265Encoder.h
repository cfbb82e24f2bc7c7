// The H.265 stream of hardware encoder channel 1, packetized with rf7798 for the call.
#pragma once

#include "media/video/MediaEncoder.h"
#include "media/rtp/rf7798.h"

class H265Encoder : public MediaEncoder {
public:
    H265Encoder(VideoEncoder& owner, int channel);
    ~H265Encoder() override;
    int process() override;

private:
    rf7798 m_rtp;
};
