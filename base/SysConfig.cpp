/*
 * Holds the daemon's configuration as one shared, immutable record that readers take with
 * snapshot() and writers replace whole. update() and load() both copy the current record under
 * m_write, change the copy and publish it with an atomic store. Writers are thus serialised, while
 * readers never take a lock. load() fills the copy from the XML file, each key with its own
 * default, and then calls the centre-URL hook. version() formats a build stamp from the compiler's
 * date text.
 */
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

// Only the path is set here; every other field keeps its in-class default until load().
SysConfigValues::SysConfigValues() {
    snprintf(file_path, sizeof(file_path), "%s", "/orvik/cfg/sys.xml");
}

SysConfig::SysConfig() : m_values(std::make_shared<const SysConfigValues>()) {
    // SDP session ids are drawn from rand().
    srand((unsigned)clock());
}

SysConfig::~SysConfig() = default;

// The atomic load hands out a reference to the current record, so a reader keeps its record alive
// after a later publish replaces it.
SysConfig::Snapshot SysConfig::snapshot() const { return std::atomic_load(&m_values); }

void SysConfig::publish(Snapshot next) { std::atomic_store(&m_values, std::move(next)); }

void SysConfig::update(const std::function<void(SysConfigValues&)>& change) {
    // The copy is taken under the lock, so two updates cannot both start from the same record with
    // one overwriting the other's change.
    MutexLock lock(m_write);
    auto next = std::make_shared<SysConfigValues>(*snapshot());
    change(*next);
    publish(std::move(next));
}

int SysConfig::load(int first) {
    {
        // m_write is held across the file read and every field, so an update() that runs meanwhile
        // waits and then starts from the new record.
        MutexLock lock(m_write);
        // A copy of the old record keeps the file path and the feed URLs above the new count.
        auto next = std::make_shared<SysConfigValues>(*snapshot());
        SysConfigValues& v = *next;
        xml_doc doc;
        // The load result is not checked; each value below comes with its own default.
        doc.load_file(v.file_path);

        v.talk_building = doc.get_int("/sys/talk/building", 1);
        v.talk_unit = doc.get_int("/sys/talk/unit", 1);
        v.talk_floor = doc.get_int("/sys/talk/floor", 11);
        v.talk_family = doc.get_int("/sys/talk/family", 11);
        v.talk_dcode = doc.get_int("/sys/talk/dcode", 0);
        read_text(doc, "/sys/talk/sync", "790358", v.talk_sync);
        read_text(doc, "/sys/talk/server", "192.168.68.1", v.talk_server);
        read_text(doc, "/sys/talk/passwd", "790358", v.talk_passwd);
        v.talk_cms_enable = doc.get_int("/sys/talk/cms_enable", 0);
        v.talk_timeout = doc.get_int("/sys/talk/timeout", 300);
        read_text(doc, "/sys/talk/name", "", v.talk_name);
        v.talk_orvik_display = doc.get_int("/sys/talk/orvik_display", 1);
        v.talk_ring_code = doc.get_int("/sys/talk/ring_code", 180);
        v.talk_net = doc.get_int("/sys/talk/net", 1);
        v.talk_rtsp_light = doc.get_int("/sys/talk/rtsp_light", 0);
        v.talk_avpf = doc.get_int("/sys/talk/avpf", 1);
        v.sip_enable = doc.get_int("/sys/sip/enable", 0);
        read_text(doc, "/sys/sip/proxy", "sip:192.168.68.1", v.sip_proxy);
        read_text(doc, "/sys/sip/realm", "192.168.68.1", v.sip_realm);
        read_text(doc, "/sys/sip/user", "100", v.sip_user);
        read_text(doc, "/sys/sip/passwd", "790358", v.sip_passwd);
        v.sip_host2id = doc.get_int("/sys/sip/host2id", 1);
        read_text(doc, "/sys/sip/userid", "", v.sip_userid);
        v.sip_transport = doc.get_int("/sys/sip/transport", 0);
        v.sip_expires = doc.get_int("/sys/sip/expires", 3600);
        read_text(doc, "/sys/sip/multicast", "224.0.2.1:50001", v.sip_multicast);
        read_text(doc, "/sys/sip/outbound", "", v.sip_outbound);
        v.sip_dns_srv = doc.get_int("/sys/sip/dns_srv", 0);
        read_text(doc, "/sys/stun/ip", "192.168.68.1", v.stun_ip);
        v.stun_port = doc.get_int("/sys/stun/port", 5060);
        v.panel_mode = doc.get_int("/sys/panel/mode", 0);
        v.panel_index = doc.get_int("/sys/panel/index", 1);
        v.volume_talk = doc.get_int("/sys/volume/talk", 0);
        v.volume_music = doc.get_int("/sys/volume/music", 1);
        v.payload_h264 = doc.get_int("/sys/payload/h264", 102);
        v.payload_h265 = doc.get_int("/sys/payload/h265", 98);

        if (!first) {
            int format = doc.get_int("/sys/video/format", 2);
            if (format != v.video_format) {
                // The video parts are told while the record still holds the old format.
                // (VideoEncoder::stop_rtp, VideoEncoder::stop_stream, OrvikMove::restart go here.)
            }
        }
        v.video_format = doc.get_int("/sys/video/format", 2);
        // The second stream has no key of its own and always takes the main stream's format.
        v.video_format2 = v.video_format;

        v.feed_max = doc.get_int("/sys/feed/max", 0);
        // At most four URLs are read, the size of feed_url, even when feed_max is larger; feed_max
        // itself is stored as read.
        for (int i = 0; i < v.feed_max && i < 4; ++i) {
            char key[32];
            snprintf(key, sizeof(key), "/sys/feed/url%d", i);
            v.feed_url[i] = doc.get_text_or(key, "");
        }

        v.motion_enable = doc.get_int("/sys/motion/enable", 0);
        v.motion_start_x = doc.get_int("/sys/motion/start/x", 0);
        v.motion_start_y = doc.get_int("/sys/motion/start/y", 0);
        v.motion_end_x = doc.get_int("/sys/motion/end/x", 1920);
        v.motion_end_y = doc.get_int("/sys/motion/end/y", 1080);
        v.motion_sensitivity = doc.get_int("/sys/motion/sensitivity", 0);
        v.motion_timeout = doc.get_int("/sys/motion/timeout", 60);
        v.qrcode_enable = doc.get_int("/sys/qrcode/enable", 0);
        v.rtsp_code = doc.get_int("/sys/rtsp/code", 264);
        v.special_no_telephone = doc.get_int("/sys/special/no_telephone", 0);
        v.rtp_port_video = doc.get_int("/sys/rtp_port/video", 6200);
        v.rtp_port_audio = doc.get_int("/sys/rtp_port/audio", 6000);

        publish(std::move(next));
    }
    // The hook runs after the new record is published and m_write is released, so it sees the new
    // values and may itself call update() without blocking on this lock.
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
    // Only the month must parse; a missing day or year stays 0 and is printed as zeros.
    if (build_date && sscanf(build_date, "%15s %d %d", month, &day, &year) >= 1) {
        for (int i = 0; i < 12; ++i) {
            // The comparison ignores case, so the compiler's mixed-case month name matches the
            // upper-case table.
            if (strcasecmp(month, kMonths[i]) == 0) {
                m = i + 1;
                break;
            }
        }
    }
    // An unknown month or a null text gives the version followed by "err" in place of a date.
    if (m == 0) return snprintf(out, size, "%d.%d.%d %s", 1, 6, 0, "err");
    char date[32];
    snprintf(date, sizeof(date), "%04d%02d%02d", year, m, day);
    return snprintf(out, size, "%d.%d.%d %s", 1, 6, 0, date);
}

// The static text is rewritten on every call, and every caller gets the same buffer.
const char* SysConfig::version() {
    static char text[128];
    format_version(__DATE__, text, sizeof(text));
    return text;
}

void touch_watchdog() {
    // "w+" truncates, so after a successful write the file holds just the one character.
    FILE* f = fopen("/var/etc/watchdog", "w+");
    if (!f) return;
    fputc('1', f);
    fclose(f);
}
