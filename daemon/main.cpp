// voipd: brings the unit up in a fixed order and then serves calls until a signal or a
// watchdog ends it (always with status -1).
#include <unistd.h>

#include <cstdio>

#include "daemon/Globals.h"
#include "daemon/Supervisor.h"
#include "daemon/TalkMsg.h"
#include "daemon/sip/OrvikCallMedia.h"
#include "daemon/sip/SipAudioLinks.h"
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

// What the remote video sink reaches in the daemon. The recorder and the local media
// server take frames once they exist.
class DecoderLinks : public VideoDecoderLinks {
public:
    bool panel() override { return g_panel == 1; }
    void thread_started(const char* name) override { g_thread_names.add(name); }
    void touch_watchdog() override { ::touch_watchdog(); }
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

// The local media server's audio and prompt; the video links join with the video parts.
class DaemonStreamerLinks : public AvStreamerLinks {
public:
    void write_audio(const void* data, int len) override { g_orvik_audio.write_ext(data, len); }
    int prompt_process() override { return g_audio_prompt.process(); }
};

// The recorder's prompt pump; received video joins with the video decoder.
class DaemonRecorderLinks : public avMediaLinks {
public:
    int prompt_process() override { return g_audio_prompt.process(); }
};

class DaemonPlayerLinks : public MediaPlayerLinks {
public:
    bool talk_active() override { return g_orvik_audio.active() != 0; }
    int music_shift() override { return g_sys_config.volume_music; }
};

}  // namespace

int main() {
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
    talk_msg_init();
    // Media codecs register themselves with the FFmpeg of this build.
    ing_imp_init();
    sleep(1);
    start_misc_thread();
    // The call's video side is plugged in before the media-session thread starts.
    static OrvikCallVideo call_video(g_video_encoder, g_sip_talk, g_video_decoder, g_media_feed);
    g_media_feed.set_clock([] { return uint32_t(g_video_encoder.h264_clock_ms()); });
    g_sip_talk.m_media.set_video(&call_video);
    g_sip_talk.m_media.set_links(&call_video);
    g_sip_talk.init();  // SIP stacks and the media-session thread
    static DaemonAudioLinks audio_links(g_sip_talk);
    g_orvik_audio.set_links(&audio_links);
    g_orvik_audio.start_thread();
    static DecoderLinks decoder_links;
    g_video_decoder.set_links(&decoder_links);
    g_video_decoder.start_thread();
    g_video_encoder.start();
    static DaemonRecorderLinks recorder_links;
    g_av_media.set_links(&recorder_links);
    g_av_media.start_thread();
    g_orvik_multicast.init();
    // OrvikMove::start_thread
    // OrvikQrcode::start_thread
    g_sip_talk.start();
    set_thread_system_name("sys_sip_process");

    // The SIP event loop takes the main thread; it never returns.
    g_sip_talk.run();
}
