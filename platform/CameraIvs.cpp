/*
 * Runs the camera's analysis API in software. A person detector compares block luma means between
 * successive pictures, and a code detector reads QR codes with zbar. Groups and channels live in
 * fixed global tables guarded by g_lock. The expected order is: make a detector, create a group
 * and a channel, register the channel, bind frame sources, start receiving, then loop on poll,
 * get_result and release_result. cam_ivs_poll_result takes a picture from the group's sources,
 * runs it through process and marks the result fresh. camivs_fail makes one named call fail, and
 * the camivs_ helpers count table entries or run person detection directly.
 */
#include "platform/CameraIvs.h"

#include <time.h>
#include <unistd.h>
#include <zbar.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/Mutex.h"
#include "base/monotonic_clock.h"
#include "platform/CameraVideo.h"

using zbar::zbar_image_scanner_t;

enum IvsKind { IVS_PERSON, IVS_CODE };

// A detector owns a copy of its parameter record and its zbar scanner; width and height come from
// that record and steer take_picture toward a matching source. A channel holds only a raw pointer
// to it, and cam_ivs_release deletes it.
struct IvsDetector {
    explicit IvsDetector(IvsKind k) : kind(k) {}
    IvsKind kind;
    std::vector<uint8_t> param;
    int width = 0, height = 0;
    zbar_image_scanner_t* scanner = nullptr;

    ~IvsDetector() {
        if (scanner) zbar::zbar_image_scanner_destroy(scanner);
    }
};

namespace {

// Motion is judged per 8x8 block, and process crops each picture down to whole blocks.
constexpr int kBlock = 8;

// Held through shared_ptr, so a poll working outside the lock keeps its channel alive even if
// cam_ivs_destroy_chn clears the table entry meanwhile.
struct Channel {
    IvsDetector* detector = nullptr;
    int group = -1;
    bool receiving = false;
    int source = -1;  // frame source chosen at the first picture
    // Time the last picture finished processing; cam_ivs_poll_result waits until kIvsPeriodMs
    // after it.
    int64_t last_us = 0;
    bool fresh = false;  // a result not yet taken by cam_ivs_get_result
    std::vector<uint8_t> luma;  // kept: a picture-sized buffer per picture is mapped anew
    // The previous picture's luma; person detection compares against it only when prev_w and
    // prev_h match the new size.
    std::vector<uint8_t> prev;
    int prev_w = 0, prev_h = 0;
    std::vector<uint8_t> person;  // person result record
    IvsCodeResult code{};
    // Owns the text that the entries of code point into; those pointers stay valid until the next
    // read_codes.
    std::vector<std::string> texts;
};

struct Group {
    bool created = false;
    // cam_ivs_bind_source moves a source bound again to the end, so take_picture tries the most
    // recent binding first.
    std::vector<int> sources;  // newest last
};

Mutex g_lock;
Group g_groups[kIvsGroups];
std::shared_ptr<Channel> g_chn[kIvsChannels];
// Name of the single call made to fail; an empty string means none.
char g_fail[64];

bool failing(const char* call) { return g_fail[0] && strcmp(g_fail, call) == 0; }
bool valid_group(int g) { return g >= 0 && g < kIvsGroups; }
bool valid_chn(int c) { return c >= 0 && c < kIvsChannels; }

// Reads 0 when the record is too short for the field, so fields past a short record act as unset.
int get_int(const std::vector<uint8_t>& p, size_t at) {
    int v = 0;
    if (at + sizeof(v) <= p.size()) memcpy(&v, p.data() + at, sizeof(v));
    return v;
}

void put_int(uint8_t* p, size_t at, int v) { memcpy(p + at, &v, sizeof(v)); }

// Mean luma of each block.
std::vector<int> block_means(const uint8_t* y, int w, int h) {
    int bw = w / kBlock, bh = h / kBlock;
    std::vector<int> m(size_t(bw) * bh);
    for (int by = 0; by < bh; ++by)
        for (int bx = 0; bx < bw; ++bx) {
            int sum = 0;
            for (int r = 0; r < kBlock; ++r) {
                const uint8_t* row = y + size_t(by * kBlock + r) * w + bx * kBlock;
                for (int x = 0; x < kBlock; ++x) sum += row[x];
            }
            m[size_t(by) * bw + bx] = sum / (kBlock * kBlock);
        }
    return m;
}

struct Area {
    int blocks, left, top, right, bottom;
};

void detect_persons(const std::vector<uint8_t>& param, const uint8_t* before, const uint8_t* after, int w, int h,
                    uint8_t* out) {
    memset(out, 0, kIvsPersonResultSize);
    int pw = get_int(param, IVS_PP_WIDTH), ph = get_int(param, IVS_PP_HEIGHT);
    // A zero size falls back to the picture's own size, so the region is then taken in picture
    // pixels.
    if (pw <= 0) pw = w;
    if (ph <= 0) ph = h;
    // The region is in the detector's frame size; the picture may differ, and the region may
    // reach beyond the picture.
    auto sx = [&](int v) { return std::clamp(int(int64_t(v) * w / pw), 0, w); };
    auto sy = [&](int v) { return std::clamp(int(int64_t(v) * h / ph), 0, h); };
    int left = sx(get_int(param, IVS_PP_LEFT)), right = sx(get_int(param, IVS_PP_RIGHT));
    int top = sy(get_int(param, IVS_PP_TOP)), bottom = sy(get_int(param, IVS_PP_BOTTOM));
    // An empty region leaves the zeroed result, which has a count of 0.
    if (right <= left || bottom <= top) return;
    int limit = std::clamp(get_int(param, IVS_PP_MAX_PERSONS), 1, kIvsMaxPersons);
    // A block counts as moved when its mean luma changes by more than 10 in sense mode 0, and by
    // more than 25 in any other mode.
    int change = get_int(param, IVS_PP_SENSE_MODE) == 0 ? 10 : 25;

    int bw = w / kBlock, bh = h / kBlock;
    std::vector<int> a = block_means(before, w, h), b = block_means(after, w, h);
    std::vector<uint8_t> moved(a.size());
    for (int by = 0; by < bh; ++by)
        for (int bx = 0; bx < bw; ++bx) {
            int cx = bx * kBlock + kBlock / 2, cy = by * kBlock + kBlock / 2;
            size_t i = size_t(by) * bw + bx;
            // A block belongs to the region when its centre lies within the region's half-open
            // bounds.
            moved[i] = cx >= left && cx < right && cy >= top && cy < bottom && std::abs(a[i] - b[i]) > change;
        }
    std::vector<Area> areas;
    std::vector<int> stack;
    // Flood fill over 4-neighbours. In moved, 1 marks a moved block not yet visited and 2 marks
    // one already visited, so each block joins only one area.
    for (size_t start = 0; start < moved.size(); ++start) {
        if (moved[start] != 1) continue;
        // The bounds start inverted (left at w, top at h, right and bottom at 0) so that the first
        // block sets them.
        Area ar{0, w, h, 0, 0};
        stack.assign(1, int(start));
        moved[start] = 2;
        while (!stack.empty()) {
            int i = stack.back();
            stack.pop_back();
            int bx = i % bw, by = i / bw;
            ++ar.blocks;
            ar.left = std::min(ar.left, bx * kBlock);
            ar.top = std::min(ar.top, by * kBlock);
            ar.right = std::max(ar.right, bx * kBlock + kBlock - 1);
            ar.bottom = std::max(ar.bottom, by * kBlock + kBlock - 1);
            const int next[4][2] = {{1, 0}, {-1, 0}, {0, 1}, {0, -1}};
            for (const auto& d : next) {
                int nx = bx + d[0], ny = by + d[1];
                if (nx < 0 || ny < 0 || nx >= bw || ny >= bh) continue;
                size_t n = size_t(ny) * bw + nx;
                if (moved[n] == 1) {
                    moved[n] = 2;
                    stack.push_back(int(n));
                }
            }
        }
        if (ar.blocks >= kIvsMinBlocks) areas.push_back(ar);
    }
    // Largest areas come first; the stable sort keeps areas of equal size in scan order, top-left
    // first.
    std::stable_sort(areas.begin(), areas.end(), [](const Area& x, const Area& y) { return x.blocks > y.blocks; });
    int count = std::min(int(areas.size()), limit);
    put_int(out, 0, count);
    for (int i = 0; i < count; ++i) {
        const Area& ar = areas[size_t(i)];
        // Boxes in the detector's frame size, within the region.
        uint8_t* p = out + kIvsPersonAt + kIvsPersonStride * size_t(i);
        put_int(p, 0, int(int64_t(std::max(ar.left, left)) * pw / w));
        put_int(p, 4, int(int64_t(std::max(ar.top, top)) * ph / h));
        // The region's right and bottom are exclusive, so they lose 1 to match the inclusive box
        // corners.
        put_int(p, 8, int(int64_t(std::min(ar.right, right - 1)) * pw / w));
        put_int(p, 12, int(int64_t(std::min(ar.bottom, bottom - 1)) * ph / h));
        int area_blocks = ((ar.right - ar.left + 1) / kBlock) * ((ar.bottom - ar.top + 1) / kBlock);
        // The fraction of the box's blocks that moved, mapped into 0.5 to 1. Four moved blocks in
        // a 3x2-block box give 0.5 + 0.5 * 4/6 = 0.833.
        float confidence = 0.5f + 0.5f * float(ar.blocks) / float(std::max(area_blocks, 1));
        memcpy(out + kIvsConfidenceAt + kIvsPersonStride * size_t(i), &confidence, sizeof(confidence));
    }
}

void read_codes(Channel& c, const uint8_t* y, int w, int h) {
    using namespace zbar;
    c.code = IvsCodeResult{};
    c.texts.clear();
    zbar_image_t* img = zbar_image_create();
    zbar_image_set_format(img, zbar_fourcc('Y', '8', '0', '0'));
    zbar_image_set_size(img, unsigned(w), unsigned(h));
    // A null cleanup handler leaves the luma buffer owned by the channel; zbar only reads it
    // during the scan.
    zbar_image_set_data(img, y, size_t(w) * h, nullptr);
    if (zbar_scan_image(c.detector->scanner, img) > 0) {
        for (const zbar_symbol_t* s = zbar_image_first_symbol(img); s && c.texts.size() < size_t(kIvsMaxCodes);
             s = zbar_symbol_next(s))
            c.texts.emplace_back(zbar_symbol_get_data(s), zbar_symbol_get_data_length(s));
    }
    zbar_image_destroy(img);
    c.code.count = int(c.texts.size());
    // The entries are filled only after every text is appended, so no later growth of texts moves
    // the strings they point into.
    for (size_t i = 0; i < c.texts.size(); ++i)
        c.code.entries[i] = IvsCodeEntry{1, c.texts[i].c_str(), int(c.texts[i].size())};
}

// One picture through the channel's detector.
void process(Channel& c, const CamFrame& f) {
    // Width and height are rounded down to multiples of 8, so 1366 becomes 1360 and 1080 stays
    // 1080.
    int w = f.width & ~(kBlock - 1), h = f.height & ~(kBlock - 1);
    std::vector<uint8_t>& luma = c.luma;
    luma.resize(size_t(w) * h);
    // Rows are copied one at a time to drop any stride padding.
    for (int r = 0; r < h; ++r) memcpy(luma.data() + size_t(r) * w, f.y + size_t(r) * f.stride_y, size_t(w));
    if (c.detector->kind == IVS_CODE) {
        read_codes(c, luma.data(), w, h);
    } else {
        // The result is reset for every picture. The first picture, or one whose size changed,
        // therefore reports a count of 0 and only becomes the reference.
        c.person.assign(kIvsPersonResultSize, 0);
        if (c.prev_w == w && c.prev_h == h)
            detect_persons(c.detector->param, c.prev.data(), luma.data(), w, h, c.person.data());
        // After the swap the current picture becomes the reference, and luma keeps the old buffer
        // for reuse.
        c.prev.swap(luma);
        c.prev_w = w;
        c.prev_h = h;
    }
    c.fresh = true;
}

// Takes the newest picture of the group's sources for the channel, waiting up to wait_ms.
bool take_picture(const std::shared_ptr<Channel>& c, std::vector<int> sources, int wait_ms, CamFrame* f) {
    // Once a source has delivered a picture of the detector's size, it is the only one tried.
    if (c->source >= 0) sources.assign(1, c->source);
    // Prefer the source whose pictures have the detector's size.
    for (auto it = sources.rbegin(); it != sources.rend(); ++it) {
        if (cam_fs_get_frame(*it, f, wait_ms) != 0) continue;
        bool fits = f->width == c->detector->width && f->height == c->detector->height;
        // The first picture of the detector's size wins and pins its source. If no picture fits,
        // the one from the last source tried, the oldest binding, is used without pinning. Each
        // attempt is given its own wait_ms.
        if (fits || c->source >= 0 || it + 1 == sources.rend()) {
            if (fits) c->source = *it;
            return true;
        }
    }
    return false;
}

}  // namespace

uint32_t cam_ivs_person_version() { return kIvsPersonVersion; }

IvsDetector* cam_ivs_person_init(const void* param, size_t size) {
    if (!param || size < kIvsPersonParamSize || failing("cam_ivs_person_init")) return nullptr;
    auto* d = new IvsDetector(IVS_PERSON);
    d->param.assign(static_cast<const uint8_t*>(param), static_cast<const uint8_t*>(param) + size);
    d->width = get_int(d->param, IVS_PP_WIDTH);
    d->height = get_int(d->param, IVS_PP_HEIGHT);
    return d;
}

IvsDetector* cam_ivs_code_init(const void* param, size_t size) {
    if (!param || size < kIvsCodeParamSize || failing("cam_ivs_code_init")) return nullptr;
    auto* d = new IvsDetector(IVS_CODE);
    d->param.assign(static_cast<const uint8_t*>(param), static_cast<const uint8_t*>(param) + size);
    d->width = get_int(d->param, kIvsCodeWidth);
    d->height = get_int(d->param, kIvsCodeHeight);
    d->scanner = zbar::zbar_image_scanner_create();
    // Turns off every symbology, then turns on only QR codes.
    zbar::zbar_image_scanner_set_config(d->scanner, zbar::ZBAR_NONE, zbar::ZBAR_CFG_ENABLE, 0);
    zbar::zbar_image_scanner_set_config(d->scanner, zbar::ZBAR_QRCODE, zbar::ZBAR_CFG_ENABLE, 1);
    return d;
}

void cam_ivs_release(IvsDetector* detector) { delete detector; }

int cam_ivs_create_group(int group) {
    MutexLock hold(g_lock);
    if (!valid_group(group) || g_groups[group].created || failing("cam_ivs_create_group")) return -1;
    // A new group starts with no sources bound.
    g_groups[group] = Group{true, {}};
    return 0;
}

int cam_ivs_destroy_group(int group) {
    MutexLock hold(g_lock);
    if (!valid_group(group) || !g_groups[group].created || failing("cam_ivs_destroy_group")) return -1;
    g_groups[group] = Group{};
    // Channels registered to the destroyed group are detached, so a poll in progress returns -1 on
    // its next pass.
    for (auto& c : g_chn)
        if (c && c->group == group) c->group = -1;
    return 0;
}

int cam_ivs_create_chn(int chn, IvsDetector* detector) {
    MutexLock hold(g_lock);
    if (!valid_chn(chn) || !detector || g_chn[chn] || failing("cam_ivs_create_chn")) return -1;
    g_chn[chn] = std::make_shared<Channel>();
    g_chn[chn]->detector = detector;
    return 0;
}

int cam_ivs_destroy_chn(int chn) {
    MutexLock hold(g_lock);
    // A channel must be unregistered before it can be destroyed.
    if (!valid_chn(chn) || !g_chn[chn] || g_chn[chn]->group >= 0 || failing("cam_ivs_destroy_chn")) return -1;
    g_chn[chn].reset();
    return 0;
}

int cam_ivs_register_chn(int group, int chn) {
    MutexLock hold(g_lock);
    if (!valid_group(group) || !g_groups[group].created || !valid_chn(chn) || !g_chn[chn] || g_chn[chn]->group >= 0 ||
        failing("cam_ivs_register_chn"))
        return -1;
    g_chn[chn]->group = group;
    return 0;
}

int cam_ivs_unregister_chn(int chn) {
    MutexLock hold(g_lock);
    if (!valid_chn(chn) || !g_chn[chn] || g_chn[chn]->group < 0 || failing("cam_ivs_unregister_chn")) return -1;
    g_chn[chn]->group = -1;
    return 0;
}

int cam_ivs_start_recv(int chn) {
    MutexLock hold(g_lock);
    // Receiving needs a group; stopping does not.
    if (!valid_chn(chn) || !g_chn[chn] || g_chn[chn]->group < 0 || failing("cam_ivs_start_recv")) return -1;
    g_chn[chn]->receiving = true;
    return 0;
}

int cam_ivs_stop_recv(int chn) {
    MutexLock hold(g_lock);
    if (!valid_chn(chn) || !g_chn[chn] || failing("cam_ivs_stop_recv")) return -1;
    g_chn[chn]->receiving = false;
    return 0;
}

int cam_ivs_poll_result(int chn, int timeout_ms) {
    // A negative timeout waits without limit.
    int64_t deadline = timeout_ms < 0 ? INT64_MAX : monotonic_us() + int64_t(timeout_ms) * 1000;
    for (;;) {
        std::shared_ptr<Channel> c;
        std::vector<int> sources;
        {
            MutexLock hold(g_lock);
            if (!valid_chn(chn) || failing("cam_ivs_poll_result")) return -1;
            c = g_chn[chn];
            // A channel that stopped receiving or lost its group has nothing more to give.
            if (!c || !c->receiving || c->group < 0) return -1;
            sources = g_groups[c->group].sources;
        }
        int64_t now = monotonic_us();
        int64_t due = c->last_us + int64_t(kIvsPeriodMs) * 1000;
        // If the next picture is due after the deadline, the poll sleeps out the remaining time
        // and fails; otherwise it sleeps until the picture is due and checks again.
        if (now < due) {
            if (due > deadline) {
                if (deadline > now) usleep(useconds_t(deadline - now));
                return -1;
            }
            usleep(useconds_t(due - now));
            continue;
        }
        CamFrame f{};
        // The wait for a picture is capped at 100 ms and at the time left: 250 ms left gives 100,
        // and 40 ms left gives 40.
        int wait_ms = int(std::min<int64_t>(100, std::max<int64_t>(0, (deadline - now) / 1000)));
        if (!sources.empty() && take_picture(c, sources, wait_ms, &f)) {
            process(*c, f);
            // Pacing counts from the end of processing, not from when the picture arrived.
            c->last_us = monotonic_us();
            return 0;
        }
        if (monotonic_us() >= deadline) return -1;
        // No picture yet (the source is not enabled): look again shortly.
        if (sources.empty() || wait_ms == 0) usleep(20000);
    }
}

int cam_ivs_get_result(int chn, void** result) {
    MutexLock hold(g_lock);
    // A result is available only once per processed picture. The returned pointer refers to
    // channel storage, which the next processed picture overwrites.
    if (!valid_chn(chn) || !g_chn[chn] || !result || !g_chn[chn]->fresh || failing("cam_ivs_get_result")) return -1;
    Channel& c = *g_chn[chn];
    *result = c.detector->kind == IVS_CODE ? static_cast<void*>(&c.code) : static_cast<void*>(c.person.data());
    return 0;
}

int cam_ivs_release_result(int chn, void* result) {
    MutexLock hold(g_lock);
    if (!valid_chn(chn) || !g_chn[chn] || !result || failing("cam_ivs_release_result")) return -1;
    // Clears fresh so the same result is not handed out twice; result itself is only checked for
    // null.
    g_chn[chn]->fresh = false;
    return 0;
}

// Not subject to camivs_fail.
int cam_ivs_bind_source(int group, int fs) {
    MutexLock hold(g_lock);
    if (!valid_group(group) || !g_groups[group].created) return -1;
    std::vector<int>& s = g_groups[group].sources;
    s.erase(std::remove(s.begin(), s.end(), fs), s.end());
    s.push_back(fs);
    return 0;
}

void camivs_fail(const char* call) {
    MutexLock hold(g_lock);
    // A null or empty name clears the injected failure.
    snprintf(g_fail, sizeof(g_fail), "%s", call ? call : "");
}

int camivs_groups() {
    MutexLock hold(g_lock);
    return int(std::count_if(std::begin(g_groups), std::end(g_groups), [](const Group& g) { return g.created; }));
}

int camivs_channels() {
    MutexLock hold(g_lock);
    return int(std::count_if(std::begin(g_chn), std::end(g_chn), [](const auto& c) { return bool(c); }));
}

void camivs_detect_persons(const void* param, const uint8_t* before, const uint8_t* after, int w, int h,
                           void* result) {
    const auto* p = static_cast<const uint8_t*>(param);
    // Only the first kIvsPersonParamSize bytes of param are used; result must hold
    // kIvsPersonResultSize bytes.
    std::vector<uint8_t> record(p, p + kIvsPersonParamSize);
    detect_persons(record, before, after, w, h, static_cast<uint8_t*>(result));
}
