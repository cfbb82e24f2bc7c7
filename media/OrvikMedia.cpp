// The SDP half of OrvikMedia: offer, answer and what they configure. The session loop is
// in OrvikMediaLoop.cpp.
#include "media/OrvikMedia.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>

#include "sipstack/SipSdp.h"
#include "base/xml_doc.h"
#include "base/SysConfig.h"
#include "base/ThreadNames.h"
#include "media/audio/OrvikAudio.h"
#include "media/audio/AudioDecoder.h"
#include "media/audio/AudioEncoder.h"

#include <ortp/str_utils.h>

extern "C" {
#include <osipparser2/osip_port.h>
#include <osipparser2/sdp_message.h>
}

namespace {

// proto_index returns a position in this table and proto_name reads it back. kProtoCount must stay
// equal to its six entries.
const char* const kProtos[] = {"RTP/AVP",  "RTP/SAVP",          "RTP/AVPF",
                               "RTP/SAVPF", "UDP/TLS/RTP/SAVP", "UDP/TLS/RTP/SAVPF"};
constexpr int kProtoCount = 6;
// Filled with 10000 by sdp() when the far end's description carried rtcp-xr.
const char kXrValue[] = "rcvr-rtt=all:%d stat-summary=loss,dup,jitt,TTL voip-metrics";
constexpr int kVideoSocketBuffer = 1048576;
constexpr int kNackHistory = 1000;
// The extra wait reset() gives a session loop that is still busy before it replaces that loop's
// sessions.
constexpr int kResetWaitMs = 250;


// Decimal port of an m= line; -1 when it is not a port.
int parse_port(const char* text) {
    if (!text || !*text) return -1;
    char* end = nullptr;
    errno = 0;
    long v = strtol(text, &end, 10);
    if (end == text || errno || v < 0 || v > 65535) return -1;
    return int(v);
}

bool is_any_address(const char* addr) {
    in_addr a{};
    return inet_aton(addr, &a) && a.s_addr == 0;
}

// Sends a taken section's stream to its address: kept in `addr_out`/`port_out` as well.
void use_remote(OrvikSession& session, char (&addr_out)[64], int& port_out, const char* addr, int port) {
    // Longer texts are not addresses we can use; keep what fits.
    snprintf(addr_out, sizeof addr_out, "%s", addr);
    port_out = port;
    session.set_remote_addr(addr_out, port_out);
}

// Seeded once per process. The mask keeps the value non-negative, so it prints as a plain decimal
// in the o= line.
int random_id() {
    static std::mt19937 rng{std::random_device{}()};
    return int(rng() & 0x7fffffff);
}

}  // namespace

OrvikMedia::OrvikMedia(const OrvikMediaUnit& unit)
    : m_audio_session(unit.config), m_video_session(unit.config), m_unit(unit) {
    sem_init(&m_session_sem, 0, 0);
    OrvikSession::library_init();
    OrvikSession::register_default_payload(101, OrvikSession::Payload::TelephoneEvent);
    OrvikSession::register_default_payload(102, OrvikSession::Payload::H264);
    OrvikSession::register_default_payload(98, OrvikSession::Payload::H265);
}

// The loop thread is told to quit and woken through the semaphore. It is joined before the
// sessions it uses are destroyed.
OrvikMedia::~OrvikMedia() {
    if (m_thread.started()) {
        m_quit = 1;
        m_started = 0;
        sem_post(&m_session_sem);
        m_thread.join();
    }
    m_video_session.destroy();
    m_audio_session.destroy();
    sem_destroy(&m_session_sem);
}

const char* OrvikMedia::proto_name(int index) {
    return index >= 0 && index < kProtoCount ? kProtos[index] : "unknown";
}

int OrvikMedia::proto_index(const char* text) {
    if (!text) return kProtoUnknown;
    for (int i = 0; i < kProtoCount; ++i)
        if (strcasecmp(text, kProtos[i]) == 0) return i;
    return kProtoUnknown;
}

// Returns 0 even when the thread cannot be created; the failure is only logged.
int OrvikMedia::start() {
    const SysConfig::Snapshot cfg = m_unit.config.snapshot();
    OrvikSession::register_default_payload(cfg->payload_h264, OrvikSession::Payload::H264);
    OrvikSession::register_default_payload(cfg->payload_h265, OrvikSession::Payload::H265);
    int err = m_thread.start("orvik_session_thread", [this] { thread_loop(); },
                             registered_in(m_unit.thread_names).realtime());
    if (err != 0)
        fprintf(stderr, "orvik_session_thread: pthread_create: %s\n", strerror(err));
    return 0;
}

// Resets per-call state and builds fresh audio and video sessions. A non-zero alternate_ports
// moves both local ports up by 80 and keeps the old filters until parse_sdp hands them on.
int OrvikMedia::reset(int alternate_ports) {
    const SysConfig::Snapshot cfg = m_unit.config.snapshot();
    m_video_on = true;
    m_video_index = 0;
    // Both streams start from the configured profile. negotiate() can only keep it or fall back to
    // plain AVP.
    m_a_proto = m_v_proto = cfg->talk_avpf != 0 ? kProtoAvpf : kProtoAvp;
    m_a_trr_int = m_v_trr_int = 1000;
    m_send_ms = 0;
    m_last_rx = time(nullptr);
    // A fresh identifier for each call, written as both the session id and the version of our o=
    // line.
    m_sdp_id = random_id();
    m_remote_changed = 0;
    m_remote_count = 0;
    m_described = m_remote_described = m_offer_received = false;
    // The sessions go, their filters stay until the new ones are made.
    m_renewing = alternate_ports != 0;
    if (m_renewing) {
        m_audio_before = m_audio_session.filter();
        m_video_before = m_video_session.filter();
    }
    m_answered = false;
    m_unit.audio.m_mute = 0;
    // Each call chooses its codec again.
    m_unit.audio_encoder.clear_selection();

    // Sessions of a call that never ran its loop are still here; the loop is idle, so they
    // can go (otherwise create would refuse and the new call would inherit them).
    // A loop that outlived stop_talk's short wait gets one more before its sessions are
    // replaced; it ends by itself within a pass.
    if (!m_started && loop_busy() && !m_thread.is_current()) wait_loop_done(kResetWaitMs);
    if (!m_started && !loop_busy()) {
        m_video_session.destroy();
        m_audio_session.destroy();
    }
    int shift = alternate_ports ? 80 : 0;

    m_audio_session.create(OrvikSession::kModeSendRecv);
    m_audio_session.set_symmetric(false);
    m_audio_session.set_clock(8);
    m_audio_session.set_payload_type(0);
    m_audio_session.connect_signal("payload_type_changed", audio_payloadtype_cb, this);
    m_audio_session.connect_signal("telephone-event", telephone_event_cb, this);
    m_audio_session.set_local_addr("", cfg->rtp_port_audio + shift);

    m_video_session.create(OrvikSession::kModeSendRecv);
    m_video_session.set_symmetric(false);
    // A far end behind NAT shows itself by its audio; the video follows that host.
    m_video_session.set_may_latch(false);
    m_video_session.set_clock(90);
    m_video_session.set_payload_type(cfg->payload_h264);
    // No extra video destinations at the start of a call; sdp_183 adds them.
    m_video_session.set_fanout(nullptr, nullptr, 0);
    m_video_session.set_send_buffer(kVideoSocketBuffer);
    m_video_session.set_recv_buffer(kVideoSocketBuffer);
    m_video_session.set_local_addr("", cfg->rtp_port_video + shift);

    m_extra_count = 0;
    {
        MutexLock hold(m_camera_send_lock);
        // Under the camera send lock, sending waits for a key frame again.
        m_camera_key_wait = true;
    }
    return 0;
}

// Drops both streams to plain RTP/AVP, with no feedback profile.
int OrvikMedia::proto_turn() {
    m_a_proto = kProtoAvp;
    m_v_proto = kProtoAvp;
    return 0;
}

void OrvikMedia::write_audio(sdp_message* sdp, int index) {
    sdp_message_m_media_add(sdp, osip_strdup("audio"), sip_sdp_printf("%d", m_audio_session.local_port()), nullptr,
                            osip_strdup(proto_name(m_a_proto)));
    // The RTCP port announced is the RTP port plus one.
    m_unit.audio_encoder.sdp(sdp, index, m_audio_fb ? 1 : 0, m_audio_session.local_port() + 1, m_a_trr_int);
    sdp_message_a_attribute_add(sdp, index, osip_strdup("sendrecv"), nullptr);
}

void OrvikMedia::write_video(sdp_message* sdp, int index) {
    sdp_message_m_media_add(sdp, osip_strdup("video"), sip_sdp_printf("%d", m_video_session.local_port()), nullptr,
                            osip_strdup(proto_name(m_v_proto)));
    m_video->sdp(sdp, index, m_video_fb ? 1 : 0, m_video_session.local_port() + 1, m_v_trr_int);
    sdp_message_a_attribute_add(sdp, index, osip_strdup("sendrecv"), nullptr);
}

void OrvikMedia::write_refused(sdp_message* sdp, int index, const RemoteSection& r) {
    // A refused stream names the profile and the formats it was offered and nothing else.
    sdp_message_m_media_add(sdp, osip_strdup(r.media), osip_strdup("0"), nullptr, osip_strdup(r.proto));
    // An m= line needs at least one format, so a section offered without any echoes "0".
    if (r.format_count == 0) sdp_message_m_payload_add(sdp, index, osip_strdup("0"));
    for (int i = 0; i < r.format_count; ++i) sdp_message_m_payload_add(sdp, index, osip_strdup(r.formats[i]));
}

// With no remote sections this writes an offer (audio at 0, video at 1). Otherwise it writes an
// answer with one m= line per noted remote section, in the same order: taken audio, taken video
// while video is on, and a refusal for every other section. Returns an empty string when the
// message cannot be created.
std::string OrvikMedia::sdp() {
    // Our answer goes out with this description: from now on the far end knows where to send.
    if (m_remote_described) far_end_may_send();
    // parse_sdp reads this flag to tell an answer to our offer from a fresh offer.
    m_described = true;
    sdp_message_t* raw = nullptr;
    if (sdp_message_init(&raw) != 0 || !raw) return {};
    orvik::sip::SdpPtr owner(raw);
    sdp_message_t* sdp = owner.get();

    in_addr local{};
    local.s_addr = m_audio_session.local_ip();
    char ip[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &local, ip, sizeof ip);

    sdp_message_v_version_set(sdp, osip_strdup("0"));
    sdp_message_o_origin_set(sdp, osip_strdup("orvik"), sip_sdp_printf("%d", m_sdp_id),
                             sip_sdp_printf("%d", m_sdp_id), osip_strdup("IN"), osip_strdup("IP4"),
                             osip_strdup(ip));
    sdp_message_s_name_set(sdp, osip_strdup("orvik"));
    sdp_message_c_connection_add(sdp, -1, osip_strdup("IN"), osip_strdup("IP4"), osip_strdup(ip),
                                 nullptr, nullptr);
    sdp_message_t_time_descr_add(sdp, osip_strdup("0"), osip_strdup("0"));
    // m_xr_enable is set by parse_sdp only when the far end's session-level attributes had
    // rtcp-xr.
    if (m_xr_enable)
        sdp_message_a_attribute_add(sdp, -1, osip_strdup("rtcp-xr"), sip_sdp_printf(kXrValue, 10000));

    if (m_remote_count == 0) {
        // An offer: our audio, and our video when the call has it.
        write_audio(sdp, 0);
        if (m_video_on && m_video) write_video(sdp, 1);
    } else {
        for (int i = 0; i < m_remote_count; ++i) {
            const RemoteSection& r = m_remote[i];
            if (r.taken && r.kind == RemoteSection::kAudio)
                write_audio(sdp, i);
            else if (r.taken && r.kind == RemoteSection::kVideo && m_video_on && m_video)
                write_video(sdp, i);
            else
                write_refused(sdp, i, r);
        }
    }

    return sip_sdp_text(sdp);
}

// Same profile stays. AVP and AVPF meet at AVP. Any other pair is refused: with AVPF ours, an
// offered RTP/SAVPF gives kProtoUnknown.
int OrvikMedia::negotiate(int current, int offered) {
    if (offered == current) return current;
    if (current == kProtoAvp) return offered == kProtoAvpf ? kProtoAvp : kProtoUnknown;
    if (current == kProtoAvpf) return offered == kProtoAvp ? kProtoAvp : kProtoUnknown;
    return kProtoUnknown;
}

// Finds the a=<name> line whose value starts with the payload number and returns the text after it
// and its blanks. For payload 96, "96 H264/90000" gives "H264/90000". Base 0 means "010" reads as
// 8. Null when no line matches or nothing follows the number.
const char* OrvikMedia::payload_attribute(sdp_message* sdp, int index, int payload, const char* name) {
    for (int pos = 0;; ++pos) {
        sdp_attribute_t* a = sdp_message_attribute_get(sdp, index, pos);
        if (!a) return nullptr;
        if (!a->a_att_field || !a->a_att_value || strcmp(a->a_att_field, name) != 0) continue;
        const char* value = a->a_att_value;
        char* end = nullptr;
        errno = 0;
        long n = strtol(value, &end, 0);  // decimal, 0x hexadecimal or leading-0 octal
        if (end == value) {
            fprintf(stderr, "sdp has a strange a= line (%s) nb=%i", value, 0);
            continue;
        }
        while (*end == ' ' || *end == '\t') ++end;
        if (errno == 0 && n == payload && *end) return end;
    }
}

// Looks only at each format's rtpmap, and returns true at the first PCMU or PCMA. False when the
// list runs out.
bool OrvikMedia::offers_our_audio(sdp_message* sdp, int index) {
    for (int pos = 0;; ++pos) {
        const char* num = sdp_message_m_payload_get(sdp, index, pos);
        if (!num) return false;
        PayloadDesc pd;
        pd.type = atoi(num);
        pd.set_rtpmap(payload_attribute(sdp, index, pd.type, "rtpmap"));
        // Whatever an earlier description selected, a G.711 law is something we speak.
        int id = pd.codec_id();
        if (id == PayloadDesc::kCodecPcmu || id == PayloadDesc::kCodecPcma) return true;
    }
}

// For each offered format, the encoder selects a static number it matches, telephone-event is
// registered, and the decoder may take the description. Only formats one of these accepts are
// allowed on the session.
void OrvikMedia::read_audio_payloads(sdp_message* sdp, int index) {
    for (int pos = 0; auto pd = describe_payload(sdp, index, pos); ++pos) {
        const int n = pd->type;
        bool selected = false;
        bool ours = true;
        // Only the static numbers are selectable; anything else keeps the previous choice.
        if (m_unit.audio_encoder.match(pd.get()))
            selected = m_unit.audio_encoder.select(n) == 0;
        else if (strstr(pd->rtpmap, "telephone-event/8000"))
            m_audio_session.register_payload(n, OrvikSession::Payload::TelephoneEvent);
        else
            ours = false;
        if (selected) m_audio_session.set_payload_type(n);
        // The decoder keeps what it accepts.
        if (m_unit.audio_decoder.add_payload(pd.get()) == 0) {
            // The decoder kept the description, so ownership passes to it.
            pd.release();
            ours = true;
        }
        if (ours) m_audio_session.allow_payload(n);
        if (selected) m_unit.audio_decoder.select_payload(n);
    }
}

// Null past the last format, which is what ends the loops that call this in their condition.
std::unique_ptr<PayloadDesc> OrvikMedia::describe_payload(sdp_message* sdp, int index, int pos) {
    const char* num = sdp_message_m_payload_get(sdp, index, pos);
    if (!num) return nullptr;
    auto pd = std::make_unique<PayloadDesc>();
    pd->type = atoi(num);
    pd->set_rtpmap(payload_attribute(sdp, index, pd->type, "rtpmap"));
    pd->set_fmtp(payload_attribute(sdp, index, pd->type, "fmtp"));
    return pd;
}

// The first pass finds the first H.264 format with packetization-mode 1. In the second pass any
// non-fragmenting format is described as that one instead. With 96 in mode 0 and 97 in mode 1,
// position 0 yields 97. Without a mode-1 format, mode 0 is kept. Non-H.264 formats always count as
// fragmenting.
std::unique_ptr<PayloadDesc> OrvikMedia::take_video_payload(sdp_message* sdp, int index) {
    if (!m_video) return nullptr;
    auto fragments_allowed = [](const PayloadDesc& pd) {
        return pd.codec_id() != PayloadDesc::kCodecH264 || pd.format_param("packetization-mode", 0) == 1;
    };
    // Where H.264 is offered in several modes, the one that allows fragments takes the place
    // of the first H.264 payload: pictures larger than a packet then travel as agreed.
    int fragmenting_h264 = -1;
    for (int pos = 0; auto pd = describe_payload(sdp, index, pos); ++pos) {
        if (pd->codec_id() == PayloadDesc::kCodecH264 && fragments_allowed(*pd)) {
            fragmenting_h264 = pos;
            break;
        }
    }
    for (int pos = 0; auto pd = describe_payload(sdp, index, pos); ++pos) {
        if (!fragments_allowed(*pd) && fragmenting_h264 >= 0) pd = describe_payload(sdp, index, fragmenting_h264);
        if (m_video->match(pd.get())) return pd;
    }
    return nullptr;
}

// The decoder takes ownership when it accepts the payload. Video is then turned on and the payload
// is set up for sending.
bool OrvikMedia::read_video_payload(sdp_message* sdp, int index) {
    std::unique_ptr<PayloadDesc> pd = take_video_payload(sdp, index);
    if (!pd) return false;
    int n = pd->type;
    int codec = pd->codec_id();
    if (m_video->add_decoder_payload(pd.get()) == 0) pd.release();
    m_video->select_decoder_payload(n);
    m_video_on = true;
    use_video_payload(n, codec, true);
    return true;
}

// Every number is allowed. H.264 under a number other than the configured one is registered and
// used for sending. The configured number is only reapplied when keep_configured_h264 is false, as
// from sdp_183. H.265 is always registered and used. Other codecs are only allowed.
void OrvikMedia::use_video_payload(int n, int codec, bool keep_configured_h264) {
    m_video_session.allow_payload(n);
    if (codec == PayloadDesc::kCodecH264) {
        if (n != m_unit.config.snapshot()->payload_h264) {
            m_video_session.register_payload(n, OrvikSession::Payload::H264);
            m_video_session.set_payload_type(n);
        } else if (!keep_configured_h264) {
            m_video_session.set_payload_type(n);
        }
    } else if (codec == PayloadDesc::kCodecH265) {
        m_video_session.register_payload(n, OrvikSession::Payload::H265);
        m_video_session.set_payload_type(n);
    }
}

// The first token (payload or "*") is skipped. "* trr-int 5000" sets 5000, values above 65535
// clamp, and non-positive or missing values are ignored. Any value starting with "nack", "nack
// pli" included, turns feedback on for that stream.
void OrvikMedia::read_feedback(sdp_message* sdp, int index, bool audio) {
    for (int pos = 0;; ++pos) {
        sdp_attribute_t* a = sdp_message_attribute_get(sdp, index, pos);
        if (!a) return;
        if (!a->a_att_field || !a->a_att_value || strcmp(a->a_att_field, "rtcp-fb") != 0) continue;
        const char* p = a->a_att_value;
        while (*p && *p != ' ' && *p != '\t') ++p;  // payload number or "*"
        while (*p == ' ' || *p == '\t') ++p;
        if (strncmp(p, "trr-int", 7) == 0) {
            long v = strtol(p + 7, nullptr, 10);
            if (v > 0) {
                uint16_t trr = uint16_t(v > 65535 ? 65535 : v);
                (audio ? m_a_trr_int : m_v_trr_int) = trr;
            }
        } else if (strncmp(p, "nack", 4) == 0) {
            (audio ? m_audio_fb : m_video_fb) = true;
        }
    }
}

// Reads only the first session-level b= value as decimal kbps. 2000 gives 2,000,000 bps. Values
// above INT_MAX/1000 (2147483) clamp to INT_MAX, and zero, negative or non-numeric values leave
// the rate alone.
void OrvikMedia::apply_bandwidth(sdp_message* sdp) {
    const char* bw = sdp_message_b_bandwidth_get(sdp, -1, 0);
    if (!bw || !m_video) return;
    errno = 0;
    long long kbps = strtoll(bw, nullptr, 10);
    if (kbps <= 0) return;
    // Huge values clamp to the largest rate we can express.
    long long bps = kbps > INT_MAX / 1000 ? INT_MAX : kbps * 1000;
    m_video->set_bitrate(int(bps));
}

// On enables the jitter buffer and generic NACK; video also gets kNackHistory packets for both the
// NACK and the jitter limits. Off disables all three.
void OrvikMedia::configure_feedback(OrvikSession& s, bool on, int jitter_ms, bool video) {
    if (on) {
        s.set_jitter_ms(jitter_ms);
        s.enable_jitter(true);
        s.enable_avpf_feature(OrvikSession::kAvpfGenericNack, true);
        s.enable_nack(true);
        if (video) {
            s.set_nack_max_packets(kNackHistory);
            s.set_jitter_max_packets(kNackHistory);
        }
    } else {
        s.enable_jitter(false);
        s.enable_avpf_feature(OrvikSession::kAvpfGenericNack, false);
        s.enable_nack(false);
    }
}

// Echoed values must be shorter than their field and use only letters, digits and "/-._+".
// Otherwise media becomes "unknown" and proto "RTP/AVP", and a bad format is skipped. Duplicate
// formats are kept once, up to kMaxFormats.
void OrvikMedia::note_section(sdp_message* sdp, int index, RemoteSection::Kind kind) {
    RemoteSection& r = m_remote[m_remote_count++];
    r = RemoteSection{};
    r.kind = kind;
    const char* media = sdp_message_m_media_get(sdp, index);
    const char* proto = sdp_message_m_proto_get(sdp, index);
    // Echoed into our answer: only plain tokens, so nothing the far end wrote can shape it.
    auto token = [](const char* t, size_t cap) {
        if (!t || !*t || strlen(t) >= cap) return false;
        for (const char* p = t; *p; ++p)
            if (!isalnum((unsigned char)*p) && !strchr("/-._+", *p)) return false;
        return true;
    };
    snprintf(r.media, sizeof r.media, "%s", token(media, sizeof r.media) ? media : "unknown");
    snprintf(r.proto, sizeof r.proto, "%s", token(proto, sizeof r.proto) ? proto : "RTP/AVP");
    for (int pos = 0; r.format_count < RemoteSection::kMaxFormats; ++pos) {
        const char* f = sdp_message_m_payload_get(sdp, index, pos);
        if (!f) break;
        if (!token(f, sizeof r.formats[0])) continue;
        bool seen = false;
        for (int i = 0; i < r.format_count; ++i) seen = seen || strcmp(r.formats[i], f) == 0;
        if (!seen) snprintf(r.formats[r.format_count++], sizeof r.formats[0], "%s", f);
    }
}

// Clears per-description state, then notes every m= section up to kMaxSections. The first
// acceptable audio and the first acceptable video are taken; every other section is answered as
// refused by sdp(). Bandwidth and feedback are applied after the loop, since they depend on what
// was taken.
void OrvikMedia::parse_sdp(sdp_message* sdp) {
    if (!sdp) return;
    // A description arriving before we described anything is the far end's offer.
    if (!m_described) m_offer_received = true;
    m_unit.audio_decoder.clear_payloads();
    if (m_video) m_video->clear_decoder_payloads();
    m_video_on = false;
    m_a_trr_int = m_v_trr_int = 0;
    m_xr_enable = m_audio_fb = m_video_fb = false;
    m_remote_count = 0;
    // Each section is negotiated from what we offer, not from what an earlier one left.
    const int our_a_proto = m_a_proto, our_v_proto = m_v_proto;

    for (int pos = 0;; ++pos) {
        sdp_attribute_t* a = sdp_message_attribute_get(sdp, -1, pos);
        if (!a) break;
        if (a->a_att_field && strcmp(a->a_att_field, "rtcp-xr") == 0) m_xr_enable = true;
    }
    const char* session_addr = sdp_message_c_addr_get(sdp, -1, 0);
    bool audio_taken = false, video_taken = false;

    for (int i = 0; i < kMaxSections && sdp_message_endof_media(sdp, i) == 0; ++i) {
        const char* media = sdp_message_m_media_get(sdp, i);
        bool audio = media && strncmp(media, "audio", 5) == 0;
        bool video = media && strncmp(media, "video", 5) == 0;
        note_section(sdp, i, audio ? RemoteSection::kAudio : video ? RemoteSection::kVideo : RemoteSection::kOther);
        RemoteSection& r = m_remote[m_remote_count - 1];
        int offered = proto_index(sdp_message_m_proto_get(sdp, i));
        const char* addr = sdp_message_c_addr_get(sdp, i, 0);
        // A section without its own c= line uses the session-level one.
        if (!addr) addr = session_addr;
        int port = parse_port(sdp_message_m_port_get(sdp, i));
        // Without a parseable address and port, a section can still be taken, but no remote
        // address is set for it.
        bool has_addr = addr && port >= 0;

        if (audio && !audio_taken) {
            // A secure or unknown profile would need what we cannot speak, a disabled stream
            // or one without a common codec carries nothing: refuse it (and never send there)
            // rather than send plain RTP to a peer expecting something else.
            int proto = negotiate(our_a_proto, offered);
            // Port 0 is the far end disabling the stream.
            if (proto == kProtoUnknown || (has_addr && port == 0) || !offers_our_audio(sdp, i)) continue;
            audio_taken = r.taken = true;
            m_a_proto = proto;
            if (has_addr) use_remote(m_audio_session, m_a_addr, m_a_port, addr, port);
            read_audio_payloads(sdp, i);
            read_feedback(sdp, i, true);
        } else if (video && !video_taken && m_video) {
            int proto = negotiate(our_v_proto, offered);
            if (proto == kProtoUnknown) continue;
            // Without a usable address the section is not part of the call.
            if (has_addr && (is_any_address(addr) || port == 0)) continue;
            if (!read_video_payload(sdp, i)) continue;
            video_taken = r.taken = true;
            m_v_proto = proto;
            if (has_addr) use_remote(m_video_session, m_v_addr, m_v_port, addr, port);
            read_feedback(sdp, i, false);
        }
    }

    apply_bandwidth(sdp);
    // Feedback needs both a nack line and the AVPF profile actually agreed.
    configure_feedback(m_video_session, m_video_fb && m_v_proto == kProtoAvpf, m_v_jitter_ms, true);
    configure_feedback(m_audio_session, m_audio_fb && m_a_proto == kProtoAvpf, m_a_jitter_ms, false);
    m_remote_described = true;
    // The far end's answer to our offer: it may send from now on.
    if (m_described) far_end_may_send();
    // The filters saved by reset() are handed to the new sessions once, and then the flag is
    // cleared.
    if (m_renewing) {
        m_audio_session.continue_call(m_audio_before);
        m_video_session.continue_call(m_video_before);
        m_renewing = false;
    }

    printf("a_proto=%s, v_proto=%s, a_trr_int=%d, v_trr_int=%d, xr.enable=%d, audio_fb=%d, video_fb=%d\n",
           proto_name(m_a_proto), proto_name(m_v_proto), m_a_trr_int, m_v_trr_int, m_xr_enable,
           m_audio_fb, m_video_fb);
    print_sessions();
}

// A null body is parsed with length 0.
orvik::sip::SdpPtr OrvikMedia::parse_body(const char* body) {
    return orvik::sip::SdpPtr(sip_sdp_parse(body, body ? strlen(body) : 0));
}

// Reads an early answer: each usable video section adds its address to the extra destinations, and
// its nack lines are gathered for feedback.
void OrvikMedia::sdp_183(const char* body) {
    orvik::sip::SdpPtr owner = parse_body(body);
    sdp_message_t* sdp = owner.get();
    if (!sdp) return;
    // An early answer: the far end may send early media from now on.
    far_end_may_send();
    const char* session_addr = sdp_message_c_addr_get(sdp, -1, 0);
    bool nack_seen = false;
    for (int i = 0; i < kMaxSections && sdp_message_endof_media(sdp, i) == 0; ++i) {
        const char* media = sdp_message_m_media_get(sdp, i);
        if (!media || strncmp(media, "video", 5) != 0) continue;
        // Early video is plain RTP of a codec the section names: a secure or unknown profile,
        // or no payload we can send, gets none (as the answer would refuse it).
        int proto = negotiate(m_v_proto, proto_index(sdp_message_m_proto_get(sdp, i)));
        if (proto == kProtoUnknown) continue;
        std::unique_ptr<PayloadDesc> pd = take_video_payload(sdp, i);
        if (!pd) continue;
        m_v_proto = proto;
        use_video_payload(pd->type, pd->codec_id(), false);
        for (int pos = 0;; ++pos) {
            sdp_attribute_t* a = sdp_message_attribute_get(sdp, i, pos);
            if (!a) break;
            if (!a->a_att_field || !a->a_att_value || strcmp(a->a_att_field, "rtcp-fb") != 0) continue;
            const char* p = a->a_att_value;
            while (*p && *p != ' ' && *p != '\t') ++p;
            while (*p == ' ' || *p == '\t') ++p;
            if (strncmp(p, "nack", 4) == 0) nack_seen = true;
        }

        const char* addr = sdp_message_c_addr_get(sdp, i, 0);
        if (!addr) addr = session_addr;
        int port = parse_port(sdp_message_m_port_get(sdp, i));
        in_addr a{};
        // Only a real, non-zero IPv4 address and a positive port join the fanout.
        if (addr && port > 0 && inet_aton(addr, &a) && a.s_addr != 0) {
            fprintf(stderr, "ip: %s %d\n", addr, port);
            add_video_destination(a.s_addr, port);
        }
    }
    apply_bandwidth(sdp);

    // fb can only stay on or turn off here: it needs feedback already on and a nack line in the
    // early answer. The session is reconfigured when that changes, or when exactly one extra
    // destination is listed.
    bool fb = m_video_fb && nack_seen;
    if (fb != m_video_fb || m_extra_count == 1) {
        m_video_fb = fb;
        if (fb && m_v_proto == kProtoAvpf) {
            configure_feedback(m_video_session, true, m_v_jitter_ms, true);
            printf("*** OrvikMedia::sdp_183 *** video jitter enable m_v_jitter_ms = %d\n", m_v_jitter_ms);
        } else {
            configure_feedback(m_video_session, false, m_v_jitter_ms, true);
            printf("*** OrvikMedia::sdp_183 *** video jitter disable\n");
        }
    }
    print_sessions();
}

// Duplicates and entries beyond kMaxExtra are ignored. A new destination is installed under the
// camera send lock, with sending held until a key frame, and a key frame is requested.
void OrvikMedia::add_video_destination(uint32_t addr, int port) {
    for (int i = 0; i < m_extra_count; ++i)
        if (m_extra_addrs[i] == addr && m_extra_ports[i] == port) return;
    if (m_extra_count >= kMaxExtra) return;
    m_extra_addrs[m_extra_count] = addr;
    m_extra_ports[m_extra_count] = port;
    ++m_extra_count;
    {
        // The new receiver joins at a key frame, like every receiver of the list.
        MutexLock hold(m_camera_send_lock);
        m_video_session.set_fanout(m_extra_addrs, m_extra_ports, m_extra_count);
        m_camera_key_wait = true;
    }
    if (m_video) m_video->request_key_frame();
}

void OrvikMedia::far_end_may_send() {
    m_audio_session.far_end_may_send();
    m_video_session.far_end_may_send();
}

void OrvikMedia::clear_video_destinations() {
    m_extra_count = 0;
    m_video_session.set_fanout(nullptr, nullptr, 0);
}

// The payload type last received drives sending, the encoder choice and the decoder alike.
void OrvikMedia::apply_audio_payload() {
    int p = m_audio_session.recv_payload_type();
    m_audio_session.set_payload_type(p);
    m_unit.audio_encoder.select(p);
    m_unit.audio_decoder.select_payload(p);
}

void OrvikMedia::print_sessions() {
    printf("**********start audio session info******************\n");
    m_audio_session.printf_info();
    printf("##########start video session info##################\n");
    m_video_session.printf_info();
}
