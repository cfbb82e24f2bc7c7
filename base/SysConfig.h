// The daemon's configuration record, loaded from /orvik/cfg/sys.xml. Every key has a default,
// so a missing file or key is never an error. Readers take fields directly; a reload on
// "/talk/setid" rewrites them in place.
#pragma once

#include <string>

class SysConfig {
public:
    SysConfig();
    ~SysConfig();
    SysConfig(const SysConfig&) = delete;
    SysConfig& operator=(const SysConfig&) = delete;

    // first is 1 at start-up, 0 on a reload (which may restart the video parts).
    int load(int first);
    void update_center_url();
    // Set by the message-centre client, which lives above this layer.
    static void (*center_url_hook)();
    // "1.6.0 YYYYMMDD" from the build date; static buffer.
    static const char* version();
    // Same formatting from any compiler date text ("Dec  3 2025"); for tests and version().
    static int format_version(const char* build_date, char* out, int size);

    int talk_building;
    int talk_unit;
    int talk_floor;
    int talk_family;
    int talk_dcode;
    char talk_sync[16];
    char talk_server[32];
    char talk_passwd[32];
    int talk_cms_enable;
    int talk_timeout;
    char talk_name[128];
    int talk_orvik_display;
    int talk_ring_code;
    int talk_net;
    int talk_rtsp_light;
    int talk_avpf;
    int sip_enable;
    char sip_proxy[64];
    char sip_realm[32];
    char sip_user[32];
    char sip_passwd[32];
    int sip_host2id;
    char sip_userid[32];
    int sip_transport;
    int sip_expires;
    char sip_multicast[64];
    char sip_outbound[64];
    int sip_dns_srv;
    char stun_ip[20];
    int stun_port;
    int panel_mode;
    int panel_index;
    int volume_talk;
    int volume_music;
    int payload_h264;
    int payload_h265;
    int video_format;   // main stream
    int video_format2;  // second stream, same key
    int feed_max;
    std::string feed_url[4];
    int motion_enable;
    int motion_start_x;
    int motion_start_y;
    int motion_end_x;
    int motion_end_y;
    int motion_timeout;
    int motion_sensitivity;
    int qrcode_enable;
    int rtsp_code;
    int rtp_port_video;
    int rtp_port_audio;
    int special_no_telephone;
    char file_path[64];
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
