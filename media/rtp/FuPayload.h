// A payload format that carries each NAL unit whole or in fragments (H.264 FU-A, H.265 FU).
// Both codecs pack with Media's one packetizer, told their unit header layout; each codec's
// class adds only its receiving steps and its single-packet form.
#pragma once

#include <utility>

#include "media/rtp/Media.h"

class FuPayload : public Media {
public:
    bool pack_frame(ring_buffer* out, uint32_t timestamp_ms, const uint8_t* data, int len) override {
        return pack_unit(out, timestamp_ms, data, len, m_format);
    }
    // Fragments a NAL unit given without its start code.
    bool pack_fu(ring_buffer* out, uint32_t timestamp_ms, const uint8_t* nal, int nal_len) {
        return pack_fragments(out, timestamp_ms, nal, nal_len, m_format);
    }

    int process(RtpPacketPtr packet) override { return receive(std::move(packet)); }

protected:
    // `parser` and `name` head the receiving side's diagnostics.
    FuPayload(const FuFormat& format, const char* parser, const char* name)
        : m_format(format), m_parser(parser), m_name(name) {}

    const char* parser_name() const override { return m_parser; }
    const char* class_name() const override { return m_name; }

private:
    const FuFormat m_format;
    const char* const m_parser;
    const char* const m_name;
};
