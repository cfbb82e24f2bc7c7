/*
 * Adapts the daemon's objects to the call media interfaces. OrvikCallMedia forwards each CallMedia
 * call unchanged to the OrvikMedia it references and passes back its results. OrvikCallVideo maps
 * the media engine's video calls onto the camera encoder, the remote video decoder, the media feed
 * and the SIP agent. Neither class owns what it references, so those objects must outlive it.
 * daemon_media_unit gathers the process-wide globals a media engine of this unit is built from.
 */
#include "daemon/sip/OrvikCallMedia.h"

#include "base/SysConfig.h"
#include "base/ThreadNames.h"
#include "daemon/sip/OrvikSipTalk.h"
#include "media/audio/AudioDecoder.h"
#include "media/audio/AudioEncoder.h"
#include "media/audio/OrvikAudio.h"
#include "media/video/MediaFeed.h"
#include "media/video/VideoDecoder.h"
#include "media/video/VideoEncoder.h"

// Builds a fresh bundle on each call from the daemon's globals, so it reflects whatever those
// globals are at that moment.
OrvikMediaUnit daemon_media_unit() {
    return {g_sys_config, g_thread_names, g_orvik_audio, g_audio_encoder, g_audio_decoder, g_panel, g_zaq, g_special_dtmf};
}

// Starts the media worker. OrvikSipTalk::init calls it once, after its three stacks listen and
// before it publishes m_ready.
int OrvikCallMedia::start() { return m_media.start(); }

// alternate_ports passes straight through: the SIP agent gives 0 for a new call and 1 when
// rebuilding after a re-INVITE offer.
int OrvikCallMedia::reset(int alternate_ports) { return m_media.reset(alternate_ports); }

// The local description comes from OrvikMedia unchanged; the agent treats an empty string as no
// body.
std::string OrvikCallMedia::sdp() { return m_media.sdp(); }

void OrvikCallMedia::parse_sdp(sdp_message* remote) { m_media.parse_sdp(remote); }

void OrvikCallMedia::sdp_183(const char* body) { m_media.sdp_183(body); }

int OrvikCallMedia::proto_turn() { return m_media.proto_turn(); }

void OrvikCallMedia::prepare() { m_media.prepare(); }

void OrvikCallMedia::prepare_audio() { m_media.prepare_audio(); }

void OrvikCallMedia::start_talk(int no_local_audio) { m_media.start_talk(no_local_audio); }

void OrvikCallMedia::stop_talk() { m_media.stop_talk(); }

void OrvikCallMedia::set_remote_changed() { m_media.set_remote_changed(); }

void OrvikCallMedia::clear_video_destinations() { m_media.clear_video_destinations(); }

void OrvikCallMedia::send_dtmf(const char* digits) { m_media.send_dtmf(digits); }

void OrvikCallVideo::sdp(sdp_message* sdp, int index, int nack, int rtcp_port, int trr_int) {
    // The index, NACK flag and RTCP port go to the encoder as given, with trr_int narrowed to
    // uint16_t.
    m_encoder.add_sdp_attributes(sdp, index, nack, rtcp_port, uint16_t(trr_int));
}

// Only a select_payload result of exactly 1 counts as a match; 0, negative and any other values do
// not.
bool OrvikCallVideo::match(const PayloadDesc* pd) { return m_encoder.select_payload(pd) == 1; }

void OrvikCallVideo::set_bitrate(int bps) { m_encoder.force_bitrate(bps); }

// Both this and request_camera_key_frame reach the same encoder call, one from negotiation and one
// from the media links.
void OrvikCallVideo::request_key_frame() { m_encoder.request_key_frame(); }

// Camera packets come from the encoder's queue; pop_feed_packet takes the media feed's queue
// instead.
RtpPacketPtr OrvikCallVideo::pop_camera_packet() { return m_encoder.pop_packet(); }

// The encoder decides whether this packet opens a key frame.
bool OrvikCallVideo::camera_key_start(const mblk_t* packet) { return m_encoder.starts_key_frame(packet); }

void OrvikCallVideo::request_camera_key_frame() { m_encoder.request_key_frame(); }

void OrvikCallVideo::adjust_bitrate(int delta_bps) { m_encoder.force_bitrate(delta_bps); }

// Clearing the decoder's payloads comes before add_decoder_payload and select_decoder_payload fill
// and choose them again.
void OrvikCallVideo::clear_decoder_payloads() { m_decoder.clear(); }

int OrvikCallVideo::add_decoder_payload(PayloadDesc* pd) { return m_decoder.add(pd); }

int OrvikCallVideo::select_decoder_payload(int type) { return m_decoder.select(type); }

RtpPacketPtr OrvikCallVideo::pop_feed_packet() { return m_feed.pop_packet(); }

// The packet's ownership moves into the decoder.
void OrvikCallVideo::push_video(RtpPacketPtr packet) { m_decoder.push(std::move(packet)); }

void OrvikCallVideo::start_video_decoder() { m_decoder.start(); }

void OrvikCallVideo::stop_video_decoder() { m_decoder.stop(); }

void OrvikCallVideo::start_feed() { m_feed.start(); }

void OrvikCallVideo::stop_feed() { m_feed.stop(); }

// The encoder's RTP output and the decoder, feed and key-frame calls above are each a single call
// on the referenced object, with no state kept here.
void OrvikCallVideo::start_video_rtp() { m_encoder.start_rtp(); }

void OrvikCallVideo::stop_video_rtp() { m_encoder.stop_rtp(); }

// The media thread must not wait for the call lock (its holder may be waiting for the media):
// the published state says as much as the table.
bool OrvikCallVideo::call_active() { return m_sip.busy(); }
