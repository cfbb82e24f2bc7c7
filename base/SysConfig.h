// The daemon's configuration, loaded from /orvik/cfg/sys.xml. Every key has a default, so a
// missing file or key is never an error. The values are an immutable record: a reload on
// "/talk/setid" builds a whole new one and publishes it in one step, so a reader holding a
// snapshot sees one configuration, never a half-rewritten one.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/Mutex.h"

// One complete configuration. Default-constructed it holds the values the daemon has before
// the first load: zeros, panel index 1, the file path.
struct SysConfigValues {
    SysConfigValues();

    int talk_building = 0;
    int talk_unit = 0;
    int talk_floor = 0;
    int talk_family = 0;
    int talk_dcode = 0;
    char talk_sync[16] = {};
    char talk_server[32] = {};
    char talk_passwd[32] = {};
    int talk_cms_enable = 0;
    int talk_timeout = 0;
    char talk_name[128] = {};
    int talk_orvik_display = 0;
    int talk_ring_code = 0;
    int talk_net = 0;
    int talk_rtsp_light = 0;
    int talk_avpf = 0;
    int sip_enable = 0;
    char sip_proxy[64] = {};
    char sip_realm[32] = {};
    char sip_user[32] = {};
    char sip_passwd[32] = {};
    int sip_host2id = 0;
    char sip_userid[32] = {};
    int sip_transport = 0;
    int sip_expires = 0;
    char sip_multicast[64] = {};
    char sip_outbound[64] = {};
    int sip_dns_srv = 0;
    char stun_ip[20] = {};
    int stun_port = 0;
    int panel_mode = 0;
    int panel_index = 1;
    int volume_talk = 0;
    int volume_music = 0;
    int payload_h264 = 0;
    int payload_h265 = 0;
    int video_format = 0;   // main stream
    int video_format2 = 0;  // second stream, same key
    int feed_max = 0;
    std::string feed_url[4];
    int motion_enable = 0;
    int motion_start_x = 0;
    int motion_start_y = 0;
    int motion_end_x = 0;
    int motion_end_y = 0;
    int motion_timeout = 0;
    int motion_sensitivity = 0;
    int qrcode_enable = 0;
    int rtsp_code = 0;
    int rtp_port_video = 0;
    int rtp_port_audio = 0;
    int special_no_telephone = 0;
    char file_path[64] = {};
};

class SysConfig {
public:
    using Snapshot = std::shared_ptr<const SysConfigValues>;

    SysConfig();
    ~SysConfig();
    SysConfig(const SysConfig&) = delete;
    SysConfig& operator=(const SysConfig&) = delete;

    // The configuration as published now. Code that reads several fields, or keeps a text
    // taken from one, holds one snapshot for as long as it uses them.
    Snapshot snapshot() const;
    // Copies the current values, lets change() alter the copy, publishes it as a whole.
    // Writers take turns, so no change is lost.
    void update(const std::function<void(SysConfigValues&)>& change);

    // first is 1 at start-up, 0 on a reload (which may restart the video parts).
    int load(int first);
    void update_center_url();
    // Set by the message-centre client, which lives above this layer.
    static void (*center_url_hook)();
    // "1.6.0 YYYYMMDD" from the build date; static buffer.
    static const char* version();
    // Same formatting from any compiler date text ("Dec  3 2025"); for tests and version().
    static int format_version(const char* build_date, char* out, int size);

private:
    void publish(Snapshot next);

    // Read and replaced only with std::atomic_load / std::atomic_store.
    Snapshot m_values;
    Mutex m_write;
};

// Writes "1" to /var/etc/watchdog after a stalled video decoder.
void touch_watchdog();

// The daemon's configuration; defined with the other global objects in construction order.
extern SysConfig g_sys_config;

// Model number from /orvik/etc/limit; g_panel is 1 for outdoor panels (970..989).
extern int g_model;
extern int g_panel;
// Customer variant markers under /orvik/bin/.
extern int g_brimol;
extern int g_nalvo;
extern int g_zaq;
extern int g_special_dtmf;
