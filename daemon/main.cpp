// voipd: brings the unit up in a fixed order and then serves calls until a signal or a
// watchdog ends it (always with status -1).
#include <unistd.h>

#include <cstdio>

#include "daemon/Globals.h"
#include "daemon/Supervisor.h"
#include "daemon/TalkMsg.h"
#include "daemon/sip/SipAudioLinks.h"

int main() {
    // The daemon ends by _exit() on its fatal roads: print line by line so nothing is lost.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    g_thread_names.add("sys_sip_process");
    install_signal_handlers();
    load_model_files();
    g_sys_config.load(1);
    // AvStreamer::start
    talk_msg_init();
    // Media codecs register themselves with the FFmpeg of this build.
    ing_imp_init();
    sleep(1);
    start_misc_thread();
    g_sip_talk.init();  // SIP stacks and the media-session thread
    static SipAudioLinks audio_links(g_sip_talk);
    g_orvik_audio.set_links(&audio_links);
    g_orvik_audio.start_thread();
    // VideoDecoder::start_thread
    // VideoEncoder::start
    // avMedia::start_thread
    g_orvik_multicast.init();
    // OrvikMove::start_thread
    // OrvikQrcode::start_thread
    g_sip_talk.start();
    set_thread_system_name("sys_sip_process");

    // The SIP event loop takes the main thread; it never returns.
    g_sip_talk.run();
}
