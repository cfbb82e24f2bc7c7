// voipd: brings the unit up in a fixed order and then serves calls until a signal or a
// watchdog ends it (always with status -1).
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "daemon/Globals.h"
#include "daemon/Supervisor.h"
#include "daemon/TalkMsg.h"
#include "daemon/sip/OrvikCallMedia.h"
#include "daemon/sip/OrvikSipTalk.h"
#include "daemon/sip/SipAudioLinks.h"
#include "daemon/orvik_vdec.h"
#include "daemon/sGpio.h"

namespace {

// The camera LED on its GPIO line.
class GpioCameraLed : public CameraLed {
public:
    void open() override {
        m_gpio.open("cam_led", 0);
        m_gpio.set_direction("cam_led", 1);
        m_gpio.set_value("cam_led", 0);
    }
    void write(int value) override { m_gpio.set_value("cam_led", value); }

private:
    sGpio m_gpio;
};

// What the remote video sink reaches in the daemon: the recorder and the local media server
// take each rebuilt frame.
class DecoderLinks : public VideoDecoderLinks {
public:
    bool panel() override { return g_panel == 1; }
    void thread_started(const char* name) override { g_thread_names.add(name); }
    void touch_watchdog() override { ::touch_watchdog(); }
    void record_frame(const uint8_t* data, int len, int key) override { g_av_media.push_video(data, len, key); }
    void send_remote_video(const void* buf, int len) override { g_av_streamer.send_remote_video(buf, len); }
};

// The unit's decoder backend, whichever the build links.
class DecoderBackend : public VideoDecoderBackend {
public:
    void* open(const orvik_vdec_param* param) override { return orvik_vdec_open(param); }
    int write(void* handle, const uint8_t* data, int len) override { return orvik_vdec_write(handle, data, len); }
    int poll(void* handle) override { return orvik_vdec_poll(handle); }
    void close(void* handle) override { orvik_vdec_close(handle); }
};

}  // namespace

namespace {

// The talk pipeline's links to prompts, recorder, player and the local audio socket.
class DaemonAudioLinks : public SipAudioLinks {
public:
    using SipAudioLinks::SipAudioLinks;
    void stop_player() override { g_media_player.stop(); }
    void close_prompt() override { g_audio_prompt.close(); }
    int prompt_mode() override { return g_audio_prompt.m_mode; }
    void mix_prompt(int16_t* pcm, int bytes) override { g_audio_prompt.mix(pcm, bytes); }
    bool recorder_active() override { return g_av_media.active() != 0; }
    void record_near(const int16_t* pcm, int bytes) override { g_record_mixer.push_near(pcm, bytes); }
    void record_far(const int16_t* pcm, int bytes) override { g_record_mixer.push_far(pcm, bytes); }
    void stop_recorder() override { g_av_media.stop(); }
    void send_local_audio(const void* data, int len) override { g_av_streamer.send_audio(data, len); }
};

// The local media server's clients drive the camera stream and the copy of the far end's video.
class DaemonStreamerLinks : public AvStreamerLinks {
public:
    void start_stream() override { g_video_encoder.start_stream(); }
    void stop_stream() override { g_video_encoder.stop_stream(); }
    void remote_stream_on() override { g_video_decoder.stream_on(); }
    void remote_stream_off() override { g_video_decoder.stream_off(); }
    void write_feed(const void* data, int len) override {
        g_media_feed.write(static_cast<const uint8_t*>(data), len);
    }
    void write_audio(const void* data, int len) override { g_orvik_audio.write_ext(data, len); }
    int prompt_process() override { return g_audio_prompt.process(); }
};

// The recorder's prompt pump and the far end's video as the remote video sink rebuilds it. A
// call whose decoder did not open never has decoded video: its recording starts at once.
class DaemonRecorderLinks : public avMediaLinks {
public:
    bool video_possible() override { return g_video_decoder.decoding(); }
    // This call's pictures, not an earlier call's.
    bool video_decoded() override { return g_video_decoder.decoding() && g_video_decoder.m_decoded != 0; }
    bool video_format(int* codec_id, int* width, int* height) override {
        return g_video_decoder.format(codec_id, width, height);
    }
    int video_parameter_sets(uint8_t* buf, int size) override { return g_video_decoder.parameter_sets(buf, size); }
    int prompt_process() override { return g_audio_prompt.process(); }
};

class DaemonPlayerLinks : public MediaPlayerLinks {
public:
    bool talk_active() override { return g_orvik_audio.active() != 0; }
    int music_shift() override { return g_sys_config.snapshot()->volume_music; }
};

// The detectors pause during calls. The encoders' local stream goes to the local media server;
// a snapshot is queued for upload (report 0) or goes back to the person detector (report 1).
class DetectorLinks : public DetectLinks, public VideoEncoderLinks {
public:
    bool busy() override { return g_sip_talk.busy(); }
    unsigned long calls_begun() override { return g_sip_talk.calls_begun(); }
    void send_stream(const uint8_t* data, int len) override { g_av_streamer.send_video(data, len); }
    void snapshot_taken(const char* path, int report) override {
        if (report == 0) g_osg.queue(path);
        else if (report == 1) g_orvik_move.send_result(path);
    }
};

// What the agent delivers goes to the message router, and each call placed to the message
// centre.
class DaemonAgentObserver : public SipAgentObserver {
public:
    void message_received(SipContext* ctx, const SipEvent* event) override { g_msg_router.on_message(ctx, event); }
    void message_answered(SipContext* ctx, const SipEvent* event) override { g_msg_router.on_response(ctx, event); }
    void call_placed(const char* target) override { g_msg_center.talk_push(target); }
};

}  // namespace

int main() {
    // Before the first thread: the allocator's arenas are made as threads start.
    sys_malloc_setup();
    // The daemon ends by _exit() on its fatal roads: print line by line so nothing is lost.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    g_thread_names.add("sys_sip_process");
    install_signal_handlers();
    load_model_files();
    g_sys_config.load(1);
    static GpioCameraLed camera_led;
    g_orvik_vi.set_led_line(&camera_led);
    static DaemonStreamerLinks streamer_links;
    g_av_streamer.set_links(&streamer_links);
    g_av_streamer.start();
    static DaemonPlayerLinks player_links;
    g_media_player.set_links(&player_links);
    // The agent's ties to the services, before the "/talk" service can ask it for a call.
    static DaemonAgentObserver agent_observer;
    g_sip_talk.set_observer(&agent_observer);
    // The loop's periodic work: extension units that went silent, then our own host link.
    g_sip_talk.add_periodic([] { g_orvik_host.expire(); });
    // The family has a share of the SIP budget of its own: a host's extension units, an
    // extension unit's host.
    g_sip_talk.set_family([](uint32_t ipv4) { return g_orvik_host.slave_address(ipv4) || g_slave_link.host_address(ipv4); });
    g_sip_talk.add_periodic([] { g_slave_link.process(); });
    talk_msg_init(g_sip_talk);
    // Media codecs register themselves with the FFmpeg of this build.
    ing_imp_init();
    sleep(1);
    start_misc_thread();
    // The call's video side is plugged in before the media-session thread starts.
    static OrvikCallVideo call_video(g_video_encoder, g_sip_talk, g_video_decoder, g_media_feed);
    g_media_feed.set_clock([] { return uint32_t(g_video_encoder.h264_clock_ms()); });
    // The far end's H.264 packetization mode, as the camera's pictures follow it.
    g_media_feed.set_single_nal([] { return g_video_encoder.single_nal(); });
    g_sip_talk.m_media.set_video(&call_video);
    g_sip_talk.m_media.set_links(&call_video);
    if (g_sip_talk.init() != 0) sys_exit();  // SIP stacks and the media-session thread
    static DaemonAudioLinks audio_links(g_sip_talk);
    g_orvik_audio.set_links(&audio_links);
    g_orvik_audio.start_thread();
    static DecoderLinks decoder_links;
    static DecoderBackend decoder_backend;
    g_video_decoder.set_links(&decoder_links);
    g_video_decoder.set_backend(&decoder_backend);
    g_video_decoder.start_thread();
    static DetectorLinks detector_links;
    g_video_encoder.set_links(&detector_links);
    g_orvik_move.set_links(&detector_links);
    g_orvik_qrcode.set_links(&detector_links);
    g_video_encoder.start();
    static DaemonRecorderLinks recorder_links;
    g_av_media.set_links(&recorder_links);
    g_av_media.start_thread();
    g_orvik_multicast.init();
    g_orvik_move.start_thread();
    g_orvik_qrcode.start_thread();
    g_sip_talk.start();
    set_thread_system_name("sys_sip_process");

    // The SIP event loop takes the main thread; it never returns.
    g_sip_talk.run();
    sys_exit();
}
