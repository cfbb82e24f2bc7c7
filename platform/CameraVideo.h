// PC stand-in for the camera chip's video side: the sensor, the frame-source channels, the
// hardware H.264/H.265/JPEG encoder and the exposure reading of the image signal processor.
//
// The sensor delivers a picture every 40 ms (25 fps) on the monotonic clock. What it shows is
// set through the environment, read when the first channel is created, or by
// camvideo_set_source():
//   ORVIK_VIDEO_SOURCE  "pattern" (default: moving bars and a moving box)
//                       | "level:<0..255>" (a flat grey picture, for the light test)
//                       | "file:<path>" (any picture or video FFmpeg reads, looped; a single
//                         picture stays on the sensor)
//   ORVIK_VIDEO_SENSOR  "<width>x<height>" of the sensor (default 1920x1080)
//   ORVIK_VIDEO_STREAM_BUFFER  bytes of each encoder channel's circular stream buffer
//
// Encoder output has the hardware's shape: one access unit per stream, one NAL unit per pack,
// each NAL unit behind a 4-byte start code, parameter sets before each IDR picture, no SEI
// and no access unit delimiters, one slice per picture unless the channel has a slice size;
// H.265 IDR pictures are IDR_W_RADL.
// Packs lie in a circular buffer and may wrap around its end.
#pragma once

#include <cstdint>

constexpr int kCamFsChannels = 4;
constexpr int kCamEncChannels = 8;
constexpr int kCamEncGroups = 4;

enum CamProfile : int {
    CAM_PROFILE_H264_BASELINE = 66,
    CAM_PROFILE_H265_MAIN = 0x01000001,
    CAM_PROFILE_JPEG = 0x04000000,
};

enum CamDevice { CAM_DEV_FS = 0, CAM_DEV_ENC = 1, CAM_DEV_IVS = 2 };

// A pipeline cell: device, group, output.
struct CamCell {
    int device;
    int group;
    int output;
};

struct CamCrop {
    int enable, left, top, width, height;
};
struct CamScaler {
    int enable, out_width, out_height;
};

struct CamFsAttr {
    int pic_width, pic_height;
    int pix_fmt;
    CamCrop crop;
    CamScaler scaler;
    int fps_num, fps_den;
    int nr_vbs;
    int type;  // 0 physical channel, 1 extension channel of another (see cam_fs_set_source)
    CamCrop fcrop;
};

// One picture of a frame-source channel, planar YUV 4:2:0, owned by the stand-in until
// released.
struct CamFrame {
    const uint8_t* y;
    const uint8_t* u;
    const uint8_t* v;
    int width, height;
    int stride_y, stride_uv;
    int64_t timestamp_us;  // when the sensor took it (monotonic)
    uint32_t seq;
};

// Each returns 0, or a negative value on failure.
int cam_fs_create_chn(int chn, const CamFsAttr* attr);
int cam_fs_set_chn_attr(int chn, const CamFsAttr* attr);
int cam_fs_destroy_chn(int chn);
int cam_fs_enable_chn(int chn);
int cam_fs_disable_chn(int chn);
// Extension channel ext takes its pictures from channel src.
int cam_fs_set_source(int ext, int src);
// The channel's latest picture, waiting up to timeout_ms for the next one.
int cam_fs_get_frame(int chn, CamFrame* frame, int timeout_ms);
int cam_fs_release_frame(int chn, CamFrame* frame);

int cam_system_bind(const CamCell* src, const CamCell* dst);
int cam_system_unbind(const CamCell* src, const CamCell* dst);

struct CamEncAttr {
    int profile;
    int rc_mode;
    int width, height;
    int fps_num, fps_den;
    int gop;
    int max_same_scene;
    int initial_qp;
    int target_bitrate;  // kbit/s
};

struct CamEncPack {
    uint32_t offset;  // in the stream buffer
    uint32_t length;
    int nal_type;
};

struct CamEncStream {
    const uint8_t* start;  // the circular stream buffer
    uint32_t size;
    CamEncPack* packs;
    int pack_count;
    uint32_t seq;
    int64_t capture_us;  // sensor time of the picture
};

struct CamEncStatus {
    int registered;
    int receiving;
};

int cam_enc_set_default_param(CamEncAttr* attr, int profile, int rc_mode, int width, int height, int fps_num,
                              int fps_den, int gop, int max_same_scene, int initial_qp, int target_bitrate);
int cam_enc_create_group(int group);
int cam_enc_destroy_group(int group);
int cam_enc_create_chn(int chn, const CamEncAttr* attr);
int cam_enc_destroy_chn(int chn);
int cam_enc_register_chn(int group, int chn);
int cam_enc_unregister_chn(int chn);
int cam_enc_query(int chn, CamEncStatus* status);
int cam_enc_start_recv(int chn);
int cam_enc_stop_recv(int chn);
// Waits up to timeout_ms until an encoded picture is ready.
int cam_enc_poll(int chn, int timeout_ms);
int cam_enc_request_idr(int chn);
// Largest slice of an H.264 channel's pictures, in bytes of its NAL unit without the start
// code; 0 (the default) keeps one slice per picture. A change applies from the next picture on,
// which is then an IDR picture. Channels of other codecs refuse a size.
int cam_enc_set_slice_max_size(int chn, int bytes);
// block 1 waits for a picture; the stream stays valid until cam_enc_release_stream.
int cam_enc_get_stream(int chn, CamEncStream* stream, int block);
int cam_enc_release_stream(int chn, CamEncStream* stream);

struct CamEvAttr {
    uint32_t ev;       // grows as the scene darkens
    uint32_t expr_us;
    uint32_t mean_luma;
};
int cam_tuning_get_ev(CamEvAttr* attr);

// Stand-in control, for tests and benchmarks.
// Source text as ORVIK_VIDEO_SOURCE; 0, or -1 when it cannot be read.
int camvideo_set_source(const char* source);
// Stream buffer of channels created from now on (bytes; 0 restores the default).
void camvideo_set_stream_buffer(int bytes);
// Makes the named call fail from now on ("cam_enc_poll"); NULL: none fails.
void camvideo_fail(const char* call);
// Frame sources enabled and encoder channels registered right now.
int camvideo_enabled_channels();
int camvideo_registered_channels();
