/*
 * Drives the camera encoder for the enabled records 0 and 1 of OrvikVi. aw_venc_create_groups and
 * aw_venc_open give each live record a group and a channel, both numbered by the record's index,
 * with a rate taken from aw_venc_bitrate. aw_venc_start and aw_venc_stop switch a channel's intake
 * on and off. aw_venc_get_frame polls, fetches one stream and flattens its packs into the caller's
 * buffer through aw_venc_copy_packs. aw_venc_close undoes aw_venc_open in reverse order. Failures
 * are printed to stderr and returned as -1.
 */
#include "media/video/aw_venc.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "media/video/OrvikVi.h"
#include "platform/CameraVideo.h"

namespace {

// Both constants are passed unchanged to cam_enc_set_default_param for every channel: this one
// right after the profile, kMaxSameScene right after the GOP length.
constexpr int kRcCappedQuality = 8;
constexpr int kMaxSameScene = 2;

// A record is live when its enable field is nonzero; disabled records get no group, no channel and
// no teardown.
bool live(const OrvikVi& vi, int record) { return vi.m_chn[record].enable != 0; }

}  // namespace

// Scales 1500 around 1280x720 (921600 pixels) on a log curve: above that size the factor is 1 +
// log10(ratio), below it the reciprocal of that. 1920x1080 is 2.25 times the base, giving factor
// 1.352 and 2028; 1280x720 gives exactly 1500; 640x360 gives 1/1.602 and 936.
int aw_venc_bitrate(int width, int height) {
    double p = double(width) * double(height);
    float r;
    if (p > 921600.0) {
        r = std::log10(float(p / 921600.0)) + 1.0f;
    } else {
        r = 1.0f / (std::log10(float(921600.0 / p)) + 1.0f);
    }
    // The negated test also catches NaN; a zero-area picture divides to infinity, gives factor 0
    // and is floored here to 150.
    if (!(r > 0.1f)) r = 0.1f;
    return int(r * 1500);
}

int aw_venc_create_groups(const OrvikVi& vi) {
    for (int i = 0; i < 2; ++i) {
        if (!live(vi, i)) continue;
        // Groups are numbered by the record's index, not by the loop counter; the first failure
        // returns at once and leaves the groups already made in place.
        if (cam_enc_create_group(vi.m_chn[i].index) < 0) {
            fprintf(stderr, "IMP_Encoder_CreateGroup(%d) error !\n", i);
            return -1;
        }
    }
    return 0;
}

int aw_venc_open(const OrvikVi& vi) {
    aw_venc_create_groups(vi);
    for (int i = 0; i < 2; ++i) {
        const vi_channel& c = vi.m_chn[i];
        if (!c.enable) continue;
        const CamFsAttr& a = c.attr;
        CamEncAttr attr;
        memset(&attr, 0, sizeof(attr));
        // The rate is an integer frame rate and the GOP is two seconds long. 30000/1001 gives 29
        // fps and GOP 59; a zero denominator falls back to 25 fps and GOP 50.
        int fps = a.fps_den ? a.fps_num / a.fps_den : 25;
        int gop = a.fps_den ? 2 * a.fps_num / a.fps_den : 50;
        if (cam_enc_set_default_param(&attr, c.profile, kRcCappedQuality, uint16_t(a.pic_width),
                                      uint16_t(a.pic_height), fps, 1, gop, kMaxSameScene, -1,
                                      aw_venc_bitrate(a.pic_width, a.pic_height)) < 0) {
            fprintf(stderr, "IMP_Encoder_SetDefaultParam(%d) error !\n", c.index);
            return -1;
        }
        if (cam_enc_create_chn(c.index, &attr) < 0) {
            fprintf(stderr, "IMP_Encoder_CreateChn(%d) error !\n", c.index);
            return -1;
        }
        // Binds channel c.index into the group of the same number, which aw_venc_create_groups
        // made.
        int r = cam_enc_register_chn(c.index, c.index);
        if (r < 0) {
            fprintf(stderr, "IMP_Encoder_RegisterChn(%d, %d) error: %d\n", c.index, c.index, r);
            return -1;
        }
    }
    printf("zvq aw_venc_open ok \n");
    return 0;
}

void aw_venc_start(int channel) {
    if (cam_enc_start_recv(channel) < 0) fprintf(stderr, "IMP_Encoder_StartRecvPic(%d) failed\n", channel);
}

void aw_venc_stop(int channel) {
    if (cam_enc_stop_recv(channel) < 0) fprintf(stderr, "IMP_Encoder_StopRecvPic(%d) failed\n", channel);
}

int aw_venc_set_slice_max_size(int channel, int bytes) {
    if (cam_enc_set_slice_max_size(channel, bytes) < 0) {
        fprintf(stderr, "aw_venc_set_slice_max_size(%d, %d) failed\n", channel, bytes);
        return -1;
    }
    return 0;
}

// Capacity is checked before each pack is copied, but packs copied before a failing one stay in
// buf; -1 tells the caller to ignore all of it. Empty packs are skipped.
int aw_venc_copy_packs(const CamEncStream& stream, unsigned char* buf, int capacity) {
    long at = 0;
    for (int i = 0; i < stream.pack_count; ++i) {
        const CamEncPack& pack = stream.packs[i];
        if (pack.length == 0) continue;
        if (pack.offset >= stream.size || pack.length > stream.size || at + long(pack.length) > capacity) return -1;
        uint32_t remaining = stream.size - pack.offset;
        // The pack wraps around the buffer's end. With size 1000, offset 900 and length 250, 100
        // bytes come from the tail and the remaining 150 from the buffer's start.
        if (pack.length > remaining) {
            memcpy(buf + at, stream.start + pack.offset, remaining);
            memcpy(buf + at + remaining, stream.start, pack.length - remaining);
        } else {
            memcpy(buf + at, stream.start + pack.offset, pack.length);
        }
        at += pack.length;
    }
    return int(at);
}

int aw_venc_get_frame(int channel, int timeout_ms, unsigned char* buf, int capacity, int force_idr) {
    if (cam_enc_poll(channel, timeout_ms) < 0) {
        fprintf(stderr, "IMP_Encoder_PollingStream(%d) timeout \n", channel);
        return -1;
    }
    // The IDR request is made after the poll succeeds and before this stream is fetched.
    if (force_idr) cam_enc_request_idr(channel);
    CamEncStream stream{};
    if (cam_enc_get_stream(channel, &stream, 1) < 0) {
        fprintf(stderr, "IMP_Encoder_GetStream(%d) failed\n", channel);
        return -1;
    }
    int n = aw_venc_copy_packs(stream, buf, capacity);
    if (n < 0) fprintf(stderr, "aw_venc_get_frame(%d) access unit larger than %d bytes dropped\n", channel, capacity);
    // The stream is released on the oversize path too, so it goes back to the encoder whether or
    // not it fit.
    cam_enc_release_stream(channel, &stream);
    return n;
}

int aw_venc_close(const OrvikVi& vi) {
    for (int i = 0; i < 2; ++i) {
        const vi_channel& c = vi.m_chn[i];
        if (!c.enable) continue;
        CamEncStatus status;
        memset(&status, 0, sizeof(status));
        int r = cam_enc_query(c.index, &status);
        if (r < 0) {
            fprintf(stderr, "IMP_Encoder_Query(%d) error: %d\n", c.index, r);
            return -1;
        }
        // Channels that were never registered are skipped. The others go down in the reverse of
        // aw_venc_open: unregister, destroy the channel, destroy the group.
        if (!status.registered) continue;
        if ((r = cam_enc_unregister_chn(c.index)) < 0) {
            fprintf(stderr, "IMP_Encoder_UnRegisterChn(%d) error: %d\n", c.index, r);
            return -1;
        }
        if ((r = cam_enc_destroy_chn(c.index)) < 0) {
            fprintf(stderr, "IMP_Encoder_DestroyChn(%d) error: %d\n", c.index, r);
            return -1;
        }
        if ((r = cam_enc_destroy_group(c.index)) < 0) {
            fprintf(stderr, "IMP_Encoder_DestroyGroup(%d) error: %d\n", c.index, r);
            return -1;
        }
    }
    return 0;
}
