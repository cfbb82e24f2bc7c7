/*
 * Takes one JPEG picture of frame-source channel 0 on a temporary encoder channel. The call order
 * is create, then save, then destroy. create() makes channel kChannel at the given size and at
 * channel 0's rate, then registers it in encoder group 0. save() starts reception, waits up to
 * kPollMs for one stream, writes its packs to the file and stops reception again. destroy()
 * unregisters the channel and removes it.
 */
#include "media/video/JpegSnapshot.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/regular_file.h"
#include "media/video/OrvikVi.h"
#include "platform/CameraVideo.h"

namespace {

constexpr int kRcFixedQp = 0;
constexpr int kJpegQp = 25;
constexpr int kPollMs = 1000;

}  // namespace

int JpegSnapshot::create(int width, int height) {
    const CamFsAttr& a = m_vi.m_chn[0].attr;
    CamEncAttr attr;
    memset(&attr, 0, sizeof(attr));
    // The rate is the integer quotient num/den: 25/1 gives 25, 30000/1001 gives 29. A zero
    // denominator falls back to 25.
    cam_enc_set_default_param(&attr, CAM_PROFILE_JPEG, kRcFixedQp, uint16_t(width), uint16_t(height),
                              a.fps_den ? a.fps_num / a.fps_den : 25, 1, 0, 0, kJpegQp, 0);
    int r = cam_enc_create_chn(kChannel, &attr);
    if (r < 0) {
        fprintf(stderr, "IMP_Encoder_CreateChn(%d) error: %d\n", kChannel, r);
        return -1;
    }
    // If registration fails, the channel stays created; destroy() still removes it through its
    // unregistered branch.
    r = cam_enc_register_chn(0, kChannel);
    if (r < 0) {
        fprintf(stderr, "IMP_Encoder_RegisterChn(0, %d) error: %d\n", kChannel, r);
        return -1;
    }
    return 0;
}

int JpegSnapshot::save(const char* path) {
    if (!path) return -1;
    if (cam_enc_start_recv(kChannel) < 0) {
        fprintf(stderr, "IMP_Encoder_StartRecvPic(%d) failed\n", kChannel);
        return -1;
    }
    if (cam_enc_poll(kChannel, kPollMs) < 0) {
        fprintf(stderr, "Polling stream timeout\n");
        return -1;
    }
    CamEncStream stream{};
    if (cam_enc_get_stream(kChannel, &stream, 1) < 0) {
        fprintf(stderr, "IMP_Encoder_GetStream() failed\n");
        return -1;
    }
    // Another process may have put a link, a FIFO or another name of one of its files there.
    int fd = regular_file_create(path);
    // When fdopen fails, the descriptor is closed here. Once it succeeds, fclose closes both.
    FILE* f = fd >= 0 ? fdopen(fd, "wb") : nullptr;
    if (fd >= 0 && !f) close(fd);
    if (f) fprintf(stderr, "open %s ok !\n", path);
    else fprintf(stderr, "open %s err: %s !\n", path, strerror(errno));
    int result = 0;
    // Without a file the loop is skipped, but the stream is still released and 0 is returned.
    for (int i = 0; f && i < stream.pack_count; ++i) {
        const CamEncPack& pack = stream.packs[i];
        // Packs that are empty, start past the buffer or are longer than it are skipped.
        if (pack.length == 0 || pack.offset >= stream.size || pack.length > stream.size) continue;
        int rem = int(stream.size - pack.offset);
        int len = int(pack.length);
        bool whole = true;
        // A pack that runs past the end of the buffer wraps to its start. With size 1000, offset
        // 900 and length 300, 100 bytes are written from 900, then 200 from the start.
        if (len > rem) {
            size_t ret = fwrite(stream.start + pack.offset, 1, size_t(rem), f);
            if (ret != size_t(rem)) {
                fprintf(stderr, "stream write ret=%d, remSize=%d, pack->length=%d error:%s\n", int(ret), rem, len,
                        strerror(errno));
                whole = false;
            }
            ret = fwrite(stream.start, 1, size_t(len - rem), f);
            if (ret != size_t(len - rem)) {
                fprintf(stderr, "stream write ret=%d, (pack->length - remSize)=%d, error:%s\n", int(ret), len - rem,
                        strerror(errno));
                whole = false;
            }
        } else {
            size_t ret = fwrite(stream.start + pack.offset, 1, size_t(len), f);
            if (ret != size_t(len)) {
                fprintf(stderr, "stream write ret=%d, pack->length=%d error:%s\n", int(ret), len, strerror(errno));
                whole = false;
            }
        }
        // One whole pack is enough for 1; a later failed pack does not clear it.
        if (whole) result = 1;
    }
    // Reached by every path that got a stream, file or not.
    cam_enc_release_stream(kChannel, &stream);
    cam_enc_stop_recv(kChannel);
    // A picture that never reached the disk is no picture.
    if (f && fclose(f) != 0) result = 0;
    return result;
}

// A query failure returns -1 before anything is removed.
int JpegSnapshot::destroy() {
    CamEncStatus status;
    memset(&status, 0, sizeof(status));
    int r = cam_enc_query(kChannel, &status);
    if (r < 0) {
        fprintf(stderr, "IMP_Encoder_Query(%d) error: %d\n", kChannel, r);
        return -1;
    }
    if (!status.registered) {
        // A channel that was created but never registered goes too.
        cam_enc_destroy_chn(kChannel);
        return 0;
    }
    if ((r = cam_enc_unregister_chn(kChannel)) < 0) {
        fprintf(stderr, "IMP_Encoder_UnRegisterChn(%d) error: %d\n", kChannel, r);
        return -1;
    }
    if ((r = cam_enc_destroy_chn(kChannel)) < 0) {
        fprintf(stderr, "IMP_Encoder_DestroyChn(%d) error: %d\n", kChannel, r);
        return -1;
    }
    return 0;
}
