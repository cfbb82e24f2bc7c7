/*
 * Serves the "/talk" omsg routes through which the unit's other processes drive calls, audio,
 * recording, playback, video and the relays to the extension units, the host, the elevator and the
 * message centre. talk_msg_init stores the agent and registers every route. Each handler parses
 * its body with xml_doc. Most handlers answer 200 first and only then act, so the caller learns
 * that the request arrived, not how it ended. Handlers that depend on a call check g_agent's
 * busy(), ready() or answered() and otherwise do nothing beyond the reply.
 */
#include "daemon/TalkMsg.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/omsg.h"
#include "base/xml_doc.h"
#include "daemon/Globals.h"
#include "daemon/Supervisor.h"
#include "sipstack/SipContext.h"

namespace {
// Set by the first "/talk/run": the receive thread is then named.
int g_msg_thread_named = 0;
// The SIP agent the routes act on; set before the service starts. Its stacks and the call's
// media come later in start-up: a route that needs them does nothing until ready().
SipAgent* g_agent = nullptr;
}  // namespace

// Always answered with 200. Only the first call names the thread it runs on and adds it to
// g_thread_names; later calls just return.
void orvik_talk_run(const char* body) {
    omsg_reply(200, nullptr);
    if (g_msg_thread_named) return;
    g_msg_thread_named = 1;
    g_thread_names.add("orvik_msg_thread");
    set_thread_system_name("orvik_msg_thread");
}

void orvik_talk_setid(const char* body) {
    omsg_reply(200, nullptr);
    // A new picture format stops the video while the record still holds the old one; the
    // next demand opens the encoders at the new size.
    const SysConfig::Snapshot old = g_sys_config.snapshot();
    // The file is parsed here only to compare its format, which counts as 2 when the key is
    // absent, with the snapshot's. For example, 2 in use and 3 in the file takes the branch, while
    // 2 in use and no key in the file does not.
    xml_doc next;
    next.load_file(old->file_path);
    if (next.get_int("/sys/video/format", 2) != old->video_format) {
        g_video_encoder.stop_rtp();
        g_video_encoder.stop_stream();
        g_orvik_move.restart();
    }
    g_sys_config.load(0);
    // Not ready: main begins the registrations from the configuration just loaded.
    if (g_agent->ready()) g_agent->start();
    // Both family links are asked to reset after every reload, whether or not the agent restarted.
    g_orvik_host.request_reset();
    g_slave_link.request_reset();
}

// Answers the existing call with ex (0 when absent) and the optional user header; ignored when no
// call exists.
void orvik_talk_start(const char* body) {
    omsg_reply(200, nullptr);
    xml_doc doc(body);
    int ex = doc.get_int("/params/ex", 0);
    const char* user_header = doc.get_text("/params/user_header");
    if (g_agent->busy()) g_agent->answer(ex, user_header);
}

// Any code other than 603 becomes 486: 404 or a missing code hangs up with 486, and 603 stays 603.
void orvik_talk_reject(const char* body) {
    omsg_reply(200, nullptr);
    xml_doc doc(body);
    int code = doc.get_int("/params/code", 486);
    if (g_agent->busy()) g_agent->hangup(code == 603 ? 603 : 486);
}

void orvik_talk_stop(const char* body) {
    omsg_reply(200, nullptr);
    if (g_agent->busy()) g_agent->stop_talk();
}

// Opens the lock of the given index (0 by default) through the message router, and only during a
// call.
void orvik_talk_open(const char* body) {
    omsg_reply(200, nullptr);
    xml_doc doc(body);
    if (g_agent->busy()) g_msg_router.unlock(doc.get_int("/params/index", 0));
}

void orvik_talk_handset(const char* body) {
    omsg_reply(200, nullptr);
    xml_doc doc(body);
    g_orvik_audio.set_handset(doc.get_int("/params/mode", 0));
}

void orvik_talk_volume(const char* body) {
    omsg_reply(200, nullptr);
    xml_doc doc(body);
    g_orvik_audio.set_shift(doc.get_int("/params/volume", 0));
}

// Outside a call neither url nor mode is kept. During a call the mode is stored even when the body
// has no url.
void orvik_talk_prompt(const char* body) {
    omsg_reply(200, nullptr);
    printf("orvik_talk_prompt body = %s\n", body ? body : "");
    xml_doc doc(body);
    const char* url = doc.get_text("/params/url");
    int mode = doc.get_int("/params/mode", 0);
    if (!g_agent->busy()) return;
    if (url) g_audio_prompt.start(url);
    g_audio_prompt.m_mode = mode;
}

// Only mode 0, the default, sets the mute flag; other modes are answered and ignored. enable
// defaults to 0, so a body without it clears the flag.
void orvik_talk_mute(const char* body) {
    omsg_reply(200, nullptr);
    xml_doc doc(body);
    int mode = doc.get_int("/params/mode", 0);
    int enable = doc.get_int("/params/enable", 0);
    if (mode == 0) g_orvik_audio.m_mute = enable;
}

// Sending DTMF requires answered(), not just busy().
void orvik_talk_send_dtmf(const char* body) {
    omsg_reply(200, nullptr);
    xml_doc doc(body);
    const char* dtmf = doc.get_text("/params/dtmf");
    if (dtmf && g_agent->answered()) g_agent->send_dtmf(dtmf);
}

int talk_active() { return g_agent->busy() ? 1 : 0; }

int audio_active() { return g_orvik_audio.active(); }

// Unlike most routes, the reply carries the state in /params/data.
void orvik_talk_active(const char* body) {
    xml_doc reply;
    reply.set_int("/params/data", talk_active());
    omsg_reply(200, reply.text());
}

void orvik_audio_active(const char* body) {
    xml_doc reply;
    reply.set_int("/params/data", audio_active());
    omsg_reply(200, reply.text());
}

// Dropped while a call exists or before the agent is ready. All extra URLs are cleared first; then
// keys eUrl0 to eUrl9 fill the slot of the same index, so a body with only eUrl3 leaves only slot
// 3 used. Each URL is truncated to its slot's size.
void orvik_talk_sip_call(const char* body) {
    omsg_reply(200, nullptr);
    if (g_agent->busy() || !g_agent->ready()) return;
    xml_doc doc(body);
    for (ExtraUrl& e : g_extra_urls) {
        e.url[0] = 0;
        e.used = 0;
    }
    for (int i = 0; i < 10; ++i) {
        char path[32];
        snprintf(path, sizeof path, "/params/eUrl%d", i);
        const char* url = doc.get_text(path);
        if (!url) continue;
        snprintf(g_extra_urls[i].url, sizeof g_extra_urls[i].url, "%s", url);
        g_extra_urls[i].used = 1;
    }
    g_agent->invite(doc.get_text("/params/url"), doc.get_int("/params/type", 0),
                      doc.get_text("/params/user_header"));
}

// Skipped without an id and for this unit's own talk id. The handler sleeps 100 ms between the
// multicast discovery and the centre's query, which holds up its thread for that long.
void orvik_talk_sip_query(const char* body) {
    omsg_reply(200, nullptr);
    xml_doc doc(body);
    const char* id = doc.get_text("/params/id");
    if (!id || id == g_agent->talk_id()) return;
    g_orvik_multicast.discover(id);
    usleep(100000);
    g_msg_center.talk_query(id);
}

// Forwards the text of the first child of /params/data as the message. A missing target, a missing
// data node or a data node without children sends nothing.
void orvik_talk_sip_sendto(const char* body) {
    omsg_reply(200, nullptr);
    xml_doc doc(body);
    const char* to = doc.get_text("/params/to");
    TiXmlNode* data = doc.find("/params/data");
    if (!to || !data || !data->FirstChild()) return;
    std::string text = doc.node_text(data->FirstChild());
    g_msg_router.send_message(to, text.c_str());
}

namespace {
// The elevator events: the caller's document with the envelope, to /params/to.
void send_elev_event(const char* body, const char* event, const char* event_url) {
    omsg_reply(200, nullptr);
    xml_doc doc(body);
    doc.set_text("/params/app", "elev");
    doc.set_text("/params/event", event);
    doc.set_text("/params/event_url", event_url);
    // The target is read after the envelope is added. Without /params/to the request is answered
    // but nothing is sent.
    const char* to = doc.get_text("/params/to");
    if (!to) return;
    std::string target = to;
    std::string text = doc.text();
    g_msg_router.send_message(target.c_str(), text.c_str());
}
}  // namespace

void orvik_talk_elev_appoint(const char* body) { send_elev_event(body, "appoint", "/elev/appoint"); }

void orvik_talk_elev_permit(const char* body) { send_elev_event(body, "permit", "/elev/permit"); }

void orvik_talk_arp_query(const char* body) {
    omsg_reply(200, nullptr);
    xml_doc doc(body);
    g_orvik_multicast.discover_reply(doc.get_text("/params/ip"), doc.get_text("/params/id"));
}

// Unlike "/talk/arp/query", this route passes an integer from /params/data along with the ip.
void orvik_talk_arp_query2(const char* body) {
    omsg_reply(200, nullptr);
    xml_doc doc(body);
    g_orvik_multicast.arp_query(doc.get_text("/params/ip"), doc.get_int("/params/data", 0));
}

void orvik_talk_broadcast_data(const char* body) {
    omsg_reply(200, nullptr);
    xml_doc doc(body);
    g_orvik_multicast.broadcast_data(doc);
}

// Mode 0 replaces the decoder's payloads with a single type-0 PCMU entry, and both encoder and
// decoder select type 0 before the talk starts. Mode 1 only switches to relay. Any other mode gets
// the reply and nothing else.
void orvik_audio_ext_start(const char* body) {
    omsg_reply(200, nullptr);
    xml_doc doc(body);
    int mode = doc.get_int("/params/mode", 0);
    if (mode == 0) {
        // Local audio exchanged as PCMU.
        g_audio_decoder.clear_payloads();
        PayloadDesc* pd = new PayloadDesc;
        pd->type = 0;
        pd->set_rtpmap(nullptr);
        // On a non-zero return the descriptor is freed here; on success it is left with the
        // decoder.
        if (g_audio_decoder.add_payload(pd) != 0) delete pd;
        g_audio_encoder.select(0);
        g_audio_decoder.select_payload(0);
        g_orvik_audio.m_ext_mode = OrvikAudio::kModeLocalPcm;
        g_orvik_audio.start_talk();
    } else if (mode == 1) {
        g_orvik_audio.m_ext_mode = OrvikAudio::kModeLocalRelay;
        g_orvik_audio.start_talk();
    }
}

void orvik_audio_ext_stop(const char* body) {
    omsg_reply(200, nullptr);
    g_orvik_audio.stop();
}

// Recording starts only when a url is given and the call exists and is answered.
void orvik_talk_rec_start(const char* body) {
    omsg_reply(200, nullptr);
    xml_doc doc(body);
    const char* url = doc.get_text("/params/url");
    if (url && g_agent->busy() && g_agent->answered()) g_av_media.start(url);
}

// Answers 400 when nothing is recording; otherwise 200 with the length in /params/length.
void orvik_talk_rec_length(const char* body) {
    if (!g_av_media.active()) {
        omsg_reply(400, nullptr);
        return;
    }
    xml_doc reply;
    reply.set_int("/params/length", g_av_media.length());
    omsg_reply(200, reply.text());
}

void orvik_talk_rec_stop(const char* body) {
    omsg_reply(200, nullptr);
    if (g_av_media.active()) g_av_media.stop();
}

// The reply is sent only after play() returns, so the caller waits for it. cycle defaults to 0.
void orvik_talk_player_start(const char* body) {
    xml_doc doc(body);
    g_media_player.play(doc.get_text("/params/url"), doc.get_int("/params/cycle", 0));
    omsg_reply(200, nullptr);
}

void orvik_talk_player_stop(const char* body) {
    g_media_player.stop();
    omsg_reply(200, nullptr);
}

// The status alone carries the state: 200 while playing, 400 otherwise.
void orvik_talk_player_query(const char* body) { omsg_reply(g_media_player.playing() ? 200 : 400, nullptr); }

// Each value defaults to its current setting, so a body naming only ai_vol leaves the other three
// unchanged.
void orvik_audio_test(const char* body) {
    omsg_reply(200, nullptr);
    xml_doc doc(body);
    g_orvik_audio.m_ai_vol = doc.get_int("/params/ai_vol", g_orvik_audio.m_ai_vol);
    g_orvik_audio.m_ai_gain = doc.get_int("/params/ai_gain", g_orvik_audio.m_ai_gain);
    g_orvik_audio.m_ao_vol = doc.get_int("/params/ao_vol", g_orvik_audio.m_ao_vol);
    g_orvik_audio.m_ao_gain = doc.get_int("/params/ao_gain", g_orvik_audio.m_ao_gain);
    printf("orvik_audio_test ai_vol = %d, ai_gain=%d\n", g_orvik_audio.m_ai_vol, g_orvik_audio.m_ai_gain);
    printf("orvik_audio_test ao_vol = %d, ao_gain=%d\n", g_orvik_audio.m_ao_vol, g_orvik_audio.m_ao_gain);
    fflush(stdout);
}

void orvik_talk_version(const char* body) {
    xml_doc reply;
    reply.set_text("/params/version", SysConfig::version());
    omsg_reply(200, reply.text());
}

// Needs only ready(), not a call in progress.
void orvik_talk_vi_switch(const char* body) {
    omsg_reply(200, nullptr);
    xml_doc doc(body);
    if (g_agent->ready()) g_agent->switch_video(doc.get_int("/params/mode", 0));
}

// A picture of the far end's video, while a call runs.
void orvik_talk_snapshot(const char* body) {
    omsg_reply(200, nullptr);
    xml_doc doc(body);
    const char* url = doc.get_text("/params/url");
    if (url && g_agent->busy()) g_video_decoder.snapshot(url);
}

void orvik_talk_vi_snapshot(const char* body) {
    omsg_reply(200, nullptr);
    xml_doc doc(body);
    // The height is read from "heigth" only, as the device's interface has always sent it.
    g_video_encoder.request_snapshot(doc.get_int("/params/width", 640), doc.get_int("/params/heigth", 480), 0);
}

void orvik_talk_encode_start(const char* body) {
    omsg_reply(200, nullptr);
    g_video_encoder.start_rtp();
}

void orvik_talk_encode_stop(const char* body) {
    omsg_reply(200, nullptr);
    g_video_encoder.stop_rtp();
}

// The body is parsed before the reply. onoff defaults to 0, so a body without it passes 0 to the
// LED.
void orvik_talk_light_test(const char* body) {
    xml_doc doc(body);
    int onoff = doc.get_int("/params/onoff", 0);
    omsg_reply(200, nullptr);
    g_orvik_vi.set_led(onoff);
}

// A missing min or max keeps the current threshold; for example, max=200 alone gives
// set_thresholds(200, current low).
void orvik_talk_light_set(const char* body) {
    xml_doc doc(body);
    int high = doc.get_int("/params/max", g_orvik_vi.m_ev_high);
    int low = doc.get_int("/params/min", g_orvik_vi.m_ev_low);
    omsg_reply(200, nullptr);
    g_orvik_vi.set_thresholds(high, low);
}

namespace {
// A slave event: answered at once, then the caller's document with the envelope of its event
// goes to the host (when this unit is an extension) and/or to the extension units.
void relay_slave_event(const char* body, const char* event, bool to_host, bool to_slaves) {
    omsg_reply(200, nullptr);
    xml_doc doc;
    // An empty body is passed as null rather than as empty text. The event name forms both the
    // event and its url, so "mcu_io" gives /slave/mcu_io.
    doc.load(body && *body ? body : nullptr);
    char url[64];
    snprintf(url, sizeof url, "/slave/%s", event);
    doc.set_text("/params/app", "slave");
    doc.set_text("/params/event", event);
    doc.set_text("/params/event_url", url);
    if (to_host) g_slave_link.send(doc);
    if (to_slaves) g_orvik_host.send_to_slaves(doc);
}
}  // namespace

// security goes only to the extension units and smart_control only to the host; the other three go
// both ways.
void orvik_talk_slave_security(const char* body) { relay_slave_event(body, "security", false, true); }
void orvik_talk_slave_mcu_io(const char* body) { relay_slave_event(body, "mcu_io", true, true); }
void orvik_talk_slave_smart_conf(const char* body) { relay_slave_event(body, "smart_conf", true, true); }
void orvik_talk_slave_smart_data(const char* body) { relay_slave_event(body, "smart_data", true, true); }
void orvik_talk_slave_smart_control(const char* body) { relay_slave_event(body, "smart_control", true, false); }

// The same two resets as after "/talk/setid", without reloading the configuration.
void orvik_talk_slave_reset(const char* body) {
    (void)body;
    omsg_reply(200, nullptr);
    g_orvik_host.request_reset();
    g_slave_link.request_reset();
}

// Stamps the caller's document with this unit's talk id and version 1 before it goes to the
// message centre. An empty body is passed as null.
void orvik_talk_center_to(const char* body) {
    omsg_reply(200, nullptr);
    xml_doc doc(body && *body ? body : nullptr);
    doc.set_text("/params/id", g_agent->talk_id().c_str());
    doc.set_int("/params/version", 1);
    g_msg_center.send(doc.text());
}

// Sets SipContext's trace level through a static call rather than on one context; the level is 0
// when absent.
void orvik_talk_sip_debug(const char* body) {
    omsg_reply(200, nullptr);
    xml_doc doc(body);
    orvik::sip::SipContext::set_trace_level(doc.get_int("/params/level", 0));
}

void orvik_talk_move_start(const char*) {
    omsg_reply(200, nullptr);
    g_orvik_move.wake();
}

void orvik_talk_move_stop(const char*) {
    omsg_reply(200, nullptr);
    g_orvik_move.halt();
}

void orvik_talk_qrcode_start(const char*) {
    omsg_reply(200, nullptr);
    g_orvik_qrcode.wake();
}

void orvik_talk_qrcode_stop(const char*) {
    omsg_reply(200, nullptr);
    g_orvik_qrcode.halt();
}

// The agent is stored before any route is registered, since every route that checks a call
// dereferences g_agent. A failed omsg_init ends the process through sys_exit, so the function only
// ever returns 0.
int talk_msg_init(SipAgent& agent) {
    g_agent = &agent;
    if (omsg_init("/talk") != 0) sys_exit();
    // Routes join in the service's fixed order as their components arrive.
    omsg_register("/talk/run", orvik_talk_run);
    omsg_register("/talk/setid", orvik_talk_setid);
    omsg_register("/talk/start", orvik_talk_start);
    omsg_register("/talk/reject", orvik_talk_reject);
    omsg_register("/talk/stop", orvik_talk_stop);
    omsg_register("/talk/open", orvik_talk_open);
    omsg_register("/talk/vi/switch", orvik_talk_vi_switch);
    omsg_register("/talk/handset", orvik_talk_handset);
    omsg_register("/talk/snapshot", orvik_talk_snapshot);
    omsg_register("/talk/volume", orvik_talk_volume);
    omsg_register("/talk/version", orvik_talk_version);
    omsg_register("/talk/prompt", orvik_talk_prompt);
    omsg_register("/talk/mute", orvik_talk_mute);
    omsg_register("/talk/send_dtmf", orvik_talk_send_dtmf);
    omsg_register("/talk/active", orvik_talk_active);
    omsg_register("/talk/audio/active", orvik_audio_active);
    omsg_register("/talk/sip/call", orvik_talk_sip_call);
    omsg_register("/talk/sip/query", orvik_talk_sip_query);
    omsg_register("/talk/sip/sendto", orvik_talk_sip_sendto);
    omsg_register("/talk/slave/security", orvik_talk_slave_security);
    omsg_register("/talk/slave/mcu_io", orvik_talk_slave_mcu_io);
    omsg_register("/talk/slave/smart/conf", orvik_talk_slave_smart_conf);
    omsg_register("/talk/slave/smart/data", orvik_talk_slave_smart_data);
    omsg_register("/talk/slave/smart/control", orvik_talk_slave_smart_control);
    omsg_register("/talk/slave/reset", orvik_talk_slave_reset);
    omsg_register("/talk/sip/debug", orvik_talk_sip_debug);
    omsg_register("/talk/elev/appoint", orvik_talk_elev_appoint);
    omsg_register("/talk/elev/permit", orvik_talk_elev_permit);
    omsg_register("/talk/center/to", orvik_talk_center_to);
    omsg_register("/talk/arp/query", orvik_talk_arp_query);
    omsg_register("/talk/arp/query2", orvik_talk_arp_query2);
    omsg_register("/talk/broadcast/data", orvik_talk_broadcast_data);
    omsg_register("/talk/vi/snapshot", orvik_talk_vi_snapshot);
    omsg_register("/talk/audio/ext/start", orvik_audio_ext_start);
    omsg_register("/talk/audio/ext/stop", orvik_audio_ext_stop);
    omsg_register("/talk/encode/start", orvik_talk_encode_start);
    omsg_register("/talk/encode/stop", orvik_talk_encode_stop);
    omsg_register("/talk/light/test", orvik_talk_light_test);
    omsg_register("/talk/light/set", orvik_talk_light_set);
    omsg_register("/talk/rec/start", orvik_talk_rec_start);
    omsg_register("/talk/rec/length", orvik_talk_rec_length);
    omsg_register("/talk/rec/stop", orvik_talk_rec_stop);
    omsg_register("/talk/player/start", orvik_talk_player_start);
    omsg_register("/talk/player/stop", orvik_talk_player_stop);
    omsg_register("/talk/player/query", orvik_talk_player_query);
    omsg_register("/talk/move/start", orvik_talk_move_start);
    omsg_register("/talk/move/stop", orvik_talk_move_stop);
    omsg_register("/talk/qrcode/start", orvik_talk_qrcode_start);
    omsg_register("/talk/qrcode/stop", orvik_talk_qrcode_stop);
    omsg_register("/talk/audio/test", orvik_audio_test);
    return 0;
}
