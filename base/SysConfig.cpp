#include "base/SysConfig.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "base/xml_doc.h"

namespace {

// Values longer than the field are cut; the field always ends in a NUL.
template <size_t N>
void read_text(const xml_doc& doc, const char* key, const char* def, char (&field)[N]) {
    snprintf(field, N, "%s", doc.get_text_or(key, def));
}

const char* const kMonths[12] = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                 "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};

}  // namespace

SysConfig::SysConfig()
    : talk_building(0), talk_unit(0), talk_floor(0), talk_family(0), talk_dcode(0),
      talk_sync{}, talk_server{}, talk_passwd{}, talk_cms_enable(0), talk_timeout(0),
      talk_name{}, talk_orvik_display(0), talk_ring_code(0), talk_net(0), talk_rtsp_light(0),
      talk_avpf(0), sip_enable(0), sip_proxy{}, sip_realm{}, sip_user{}, sip_passwd{},
      sip_host2id(0), sip_userid{}, sip_transport(0), sip_expires(0), sip_multicast{},
      sip_outbound{}, sip_dns_srv(0), stun_ip{}, stun_port(0), panel_mode(0), panel_index(1),
      volume_talk(0), volume_music(0), payload_h264(0), payload_h265(0), video_format(0),
      video_format2(0), feed_max(0), motion_enable(0), motion_start_x(0), motion_start_y(0),
      motion_end_x(0), motion_end_y(0), motion_timeout(0), motion_sensitivity(0),
      qrcode_enable(0), rtsp_code(0), rtp_port_video(0), rtp_port_audio(0),
      special_no_telephone(0), file_path{} {
    snprintf(file_path, sizeof(file_path), "%s", "/orvik/cfg/sys.xml");
    // SDP session ids are drawn from rand().
    srand((unsigned)clock());
}

SysConfig::~SysConfig() = default;

int SysConfig::load(int first) {
    xml_doc doc;
    doc.load_file(file_path);

    talk_building = doc.get_int("/sys/talk/building", 1);
    talk_unit = doc.get_int("/sys/talk/unit", 1);
    talk_floor = doc.get_int("/sys/talk/floor", 11);
    talk_family = doc.get_int("/sys/talk/family", 11);
    talk_dcode = doc.get_int("/sys/talk/dcode", 0);
    read_text(doc, "/sys/talk/sync", "790358", talk_sync);
    read_text(doc, "/sys/talk/server", "192.168.68.1", talk_server);
    read_text(doc, "/sys/talk/passwd", "790358", talk_passwd);
    talk_cms_enable = doc.get_int("/sys/talk/cms_enable", 0);
    talk_timeout = doc.get_int("/sys/talk/timeout", 300);
    read_text(doc, "/sys/talk/name", "", talk_name);
    talk_orvik_display = doc.get_int("/sys/talk/orvik_display", 1);
    talk_ring_code = doc.get_int("/sys/talk/ring_code", 180);
    talk_net = doc.get_int("/sys/talk/net", 1);
    talk_rtsp_light = doc.get_int("/sys/talk/rtsp_light", 0);
    talk_avpf = doc.get_int("/sys/talk/avpf", 1);
    sip_enable = doc.get_int("/sys/sip/enable", 0);
    read_text(doc, "/sys/sip/proxy", "sip:192.168.68.1", sip_proxy);
    read_text(doc, "/sys/sip/realm", "192.168.68.1", sip_realm);
    read_text(doc, "/sys/sip/user", "100", sip_user);
    read_text(doc, "/sys/sip/passwd", "790358", sip_passwd);
    sip_host2id = doc.get_int("/sys/sip/host2id", 1);
    read_text(doc, "/sys/sip/userid", "", sip_userid);
    sip_transport = doc.get_int("/sys/sip/transport", 0);
    sip_expires = doc.get_int("/sys/sip/expires", 3600);
    read_text(doc, "/sys/sip/multicast", "224.0.2.1:50001", sip_multicast);
    read_text(doc, "/sys/sip/outbound", "", sip_outbound);
    sip_dns_srv = doc.get_int("/sys/sip/dns_srv", 0);
    read_text(doc, "/sys/stun/ip", "192.168.68.1", stun_ip);
    stun_port = doc.get_int("/sys/stun/port", 5060);
    panel_mode = doc.get_int("/sys/panel/mode", 0);
    panel_index = doc.get_int("/sys/panel/index", 1);
    volume_talk = doc.get_int("/sys/volume/talk", 0);
    volume_music = doc.get_int("/sys/volume/music", 1);
    payload_h264 = doc.get_int("/sys/payload/h264", 102);
    payload_h265 = doc.get_int("/sys/payload/h265", 98);

    if (!first) {
        int format = doc.get_int("/sys/video/format", 2);
        if (format != video_format) {
            // The video parts are told while the record still holds the old format.
            // (VideoEncoder::stop_rtp, VideoEncoder::stop_stream, OrvikMove::restart go here.)
        }
    }
    video_format = doc.get_int("/sys/video/format", 2);
    video_format2 = video_format;

    feed_max = doc.get_int("/sys/feed/max", 0);
    for (int i = 0; i < feed_max && i < 4; ++i) {
        char key[32];
        snprintf(key, sizeof(key), "/sys/feed/url%d", i);
        feed_url[i] = doc.get_text_or(key, "");
    }

    motion_enable = doc.get_int("/sys/motion/enable", 0);
    motion_start_x = doc.get_int("/sys/motion/start/x", 0);
    motion_start_y = doc.get_int("/sys/motion/start/y", 0);
    motion_end_x = doc.get_int("/sys/motion/end/x", 1920);
    motion_end_y = doc.get_int("/sys/motion/end/y", 1080);
    motion_sensitivity = doc.get_int("/sys/motion/sensitivity", 0);
    motion_timeout = doc.get_int("/sys/motion/timeout", 60);
    qrcode_enable = doc.get_int("/sys/qrcode/enable", 0);
    rtsp_code = doc.get_int("/sys/rtsp/code", 264);
    special_no_telephone = doc.get_int("/sys/special/no_telephone", 0);
    rtp_port_video = doc.get_int("/sys/rtp_port/video", 6200);
    rtp_port_audio = doc.get_int("/sys/rtp_port/audio", 6000);

    update_center_url();
    return 0;
}

void (*SysConfig::center_url_hook)() = nullptr;

void SysConfig::update_center_url() {
    if (center_url_hook) center_url_hook();
}

int SysConfig::format_version(const char* build_date, char* out, int size) {
    char month[16] = "";
    int day = 0, year = 0;
    int m = 0;
    if (build_date && sscanf(build_date, "%15s %d %d", month, &day, &year) >= 1) {
        for (int i = 0; i < 12; ++i) {
            if (strcasecmp(month, kMonths[i]) == 0) {
                m = i + 1;
                break;
            }
        }
    }
    if (m == 0) return snprintf(out, size, "%d.%d.%d %s", 1, 6, 0, "err");
    char date[32];
    snprintf(date, sizeof(date), "%04d%02d%02d", year, m, day);
    return snprintf(out, size, "%d.%d.%d %s", 1, 6, 0, date);
}

const char* SysConfig::version() {
    static char text[128];
    format_version(__DATE__, text, sizeof(text));
    return text;
}

void touch_watchdog() {
    FILE* f = fopen("/var/etc/watchdog", "w+");
    if (!f) return;
    fputc('1', f);
    fclose(f);
}
