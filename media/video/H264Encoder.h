// The H.264 stream of hardware encoder channel 0, packetized with rf3984 for the call.
#pragma once

#include "media/video/MediaEncoder.h"
#include "media/rtp/rf3984.h"

class H264Encoder : public MediaEncoder {
public:
    H264Encoder(VideoEncoder& owner, int channel);
    ~H264Encoder() override;
    int process() override;

private:
    rf3984 m_rtp;
};
