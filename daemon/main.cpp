// voipd: brings the unit up in a fixed order and then serves calls until a signal or a
// watchdog ends it (always with status -1).
#include <sys/stat.h>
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

// The detectors pause during calls; a motion snapshot goes back to the person detector.
class DetectorLinks : public DetectLinks, public VideoEncoderLinks {
public:
    bool busy() override { return g_sip_talk.busy(); }
    void snapshot_taken(const char* path, int report) override {
        struct stat st;
        if (report == 1 && stat(path, &st) == 0) g_orvik_move.send_result(path);
    }
};

}  // namespace

int main() {
    // The daemon ends by _exit() on its fatal roads: print line by line so nothing is lost.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    g_thread_names.add("sys_sip_process");
    install_signal_handlers();
    load_model_files();
    g_sys_config.load(1);
    // AvStreamer::start
    static GpioCameraLed camera_led;
    g_orvik_vi.set_led_line(&camera_led);
    talk_msg_init();
    // Media codecs register themselves with the FFmpeg of this build.
    ing_imp_init();
    sleep(1);
    start_misc_thread();
    // The call's video side is plugged in before the media-session thread starts.
    static OrvikCallVideo call_video(g_video_encoder, g_sip_talk);
    g_sip_talk.m_media.set_video(&call_video);
    g_sip_talk.m_media.set_links(&call_video);
    g_sip_talk.init();  // SIP stacks and the media-session thread
    static SipAudioLinks audio_links(g_sip_talk);
    g_orvik_audio.set_links(&audio_links);
    g_orvik_audio.start_thread();
    // VideoDecoder::start_thread
    static DetectorLinks detector_links;
    g_video_encoder.set_links(&detector_links);
    g_orvik_move.set_links(&detector_links);
    g_orvik_qrcode.set_links(&detector_links);
    g_video_encoder.start();
    // avMedia::start_thread
    g_orvik_multicast.init();
    g_orvik_move.start_thread();
    g_orvik_qrcode.start_thread();
    g_sip_talk.start();
    set_thread_system_name("sys_sip_process");

    // The SIP event loop takes the main thread; it never returns.
    g_sip_talk.run();
}
