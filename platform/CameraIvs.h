// PC stand-in for the camera chip's intelligent-video (IVS) unit and its two detection kits:
// person detection and code reading.
//
// An IVS group receives the pictures of the frame-source channels bound to it
// (cam_system_bind to a CAM_DEV_IVS cell). A channel registered to a group runs one detector
// on the newest bound picture a few times a second (kIvsPeriodMs apart) and keeps one result
// per processed picture; cam_ivs_poll_result waits for it. Processing happens on the polling
// thread, so a channel nobody polls costs nothing.
//
// Person detection here is frame differencing inside the region of the parameter record:
// blocks of 8 x 8 pixels whose mean luma moved since the previous processed picture are
// grouped into connected areas, and each area of at least kIvsMinBlocks blocks is one person.
// Code reading runs libzbar on the luma plane.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr int kIvsGroups = 2;
constexpr int kIvsChannels = 4;
constexpr int kIvsPeriodMs = 200;
constexpr int kIvsMinBlocks = 4;
constexpr uint32_t kIvsPersonVersion = 0x10118;

// Person-detection parameter record: kIvsPersonParamSize bytes, cleared, then ints (or the
// byte / float noted) at these offsets.
constexpr size_t kIvsPersonParamSize = 416;
enum IvsPersonParamOffset : size_t {
    IVS_PP_ENABLE = 0,       // byte
    IVS_PP_MAX_PERSONS = 4,
    IVS_PP_WIDTH = 12,
    IVS_PP_HEIGHT = 16,
    IVS_PP_SENSE_MODE = 32,  // 0 sensitive, 2 coarse
    IVS_PP_THRESHOLD = 36,   // float, least confidence reported
    IVS_PP_LEFT = 80,
    IVS_PP_TOP = 84,
    IVS_PP_RIGHT = 88,
    IVS_PP_BOTTOM = 92,
};

// Person result record: int count at 0, then person i at kIvsPersonAt + kIvsPersonStride * i:
// four ints left, top, right, bottom; float confidence at kIvsConfidenceAt + stride * i.
constexpr size_t kIvsPersonAt = 824;
constexpr size_t kIvsConfidenceAt = 856;
constexpr size_t kIvsPersonStride = 60;
constexpr int kIvsMaxPersons = 10;
constexpr size_t kIvsPersonResultSize = kIvsPersonAt + kIvsPersonStride * kIvsMaxPersons;

// Code-reading parameter record: kIvsCodeParamSize bytes, frame width and height at these
// offsets.
constexpr size_t kIvsCodeParamSize = 144;
constexpr size_t kIvsCodeWidth = 4;
constexpr size_t kIvsCodeHeight = 8;

// Code result record.
struct IvsCodeEntry {
    int type;
    const char* text;  // NUL-terminated
    int length;
};
constexpr int kIvsMaxCodes = 8;
struct IvsCodeResult {
    int count;
    IvsCodeEntry entries[kIvsMaxCodes];
};

// A detector made by a kit: pass to cam_ivs_create_chn; release with cam_ivs_release.
struct IvsDetector;

uint32_t cam_ivs_person_version();
IvsDetector* cam_ivs_person_init(const void* param, size_t size);
IvsDetector* cam_ivs_code_init(const void* param, size_t size);
void cam_ivs_release(IvsDetector* detector);

// Each returns 0, or a negative value on failure.
int cam_ivs_create_group(int group);
// Its channels are unregistered with it.
int cam_ivs_destroy_group(int group);
int cam_ivs_create_chn(int chn, IvsDetector* detector);
int cam_ivs_destroy_chn(int chn);
int cam_ivs_register_chn(int group, int chn);
int cam_ivs_unregister_chn(int chn);
int cam_ivs_start_recv(int chn);
int cam_ivs_stop_recv(int chn);
// Waits up to timeout_ms (-1: for ever) until the channel has processed a new picture.
int cam_ivs_poll_result(int chn, int timeout_ms);
// The newest result record, valid until cam_ivs_release_result.
int cam_ivs_get_result(int chn, void** result);
int cam_ivs_release_result(int chn, void* result);

// Called by cam_system_bind: frame-source channel fs feeds the group.
int cam_ivs_bind_source(int group, int fs);

// Stand-in control, for tests.
// Makes the named call fail from now on ("cam_ivs_poll_result"); NULL: none fails.
void camivs_fail(const char* call);
// Groups and channels that exist right now.
int camivs_groups();
int camivs_channels();
// Runs person detection on two luma pictures of w x h (stride w, multiples of 8) with a parameter record,
// as a channel does; writes a person result record. For tests of the differencing.
void camivs_detect_persons(const void* param, const uint8_t* before, const uint8_t* after, int w, int h,
                           void* result);
