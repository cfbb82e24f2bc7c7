/*
 * Reads QR codes with the code-reading detector and tells the user interface each new text.
 * process holds frame-source channel 2, and start sizes the reader from that channel's scaler
 * output and opens its channel. The loop then calls read_once until the run ends or errors pile
 * up. read_once notes how many calls had begun before it checks busy, and get_result waits for,
 * hands over and releases one result. take_codes sends each acceptable text through ui_result. It
 * drops texts read while a call began, shorter ones, and repeats within kRepeatMs.
 */
#include "media/detect/OrvikQrcode.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "base/SysConfig.h"
#include "base/omsg.h"
#include "base/xml_doc.h"
#include "media/video/OrvikVi.h"

namespace {

// Index into m_vi.m_chn for the picture size and the channel held by each run.
constexpr int kFsChannel = 2;
// Longest text taken from a result entry.
constexpr size_t kMaxText = 4096;

void put_int(uint8_t* p, size_t at, int v) { memcpy(p + at, &v, sizeof(v)); }

}  // namespace

OrvikQrcode::OrvikQrcode(SysConfig& config, OrvikVi& vi, ThreadNames& thread_names)
    : IvsDetectorThread(vi, thread_names, 1, "OrvikQrcode", "orvik_qr_thread", "OrvikQrcode::start ",
                        "OrvikQrcode::stop "),
      m_config(config) {}

// Spawns the thread always and wakes it only when QR reading is enabled now.
void OrvikQrcode::start_thread() {
    spawn_thread();
    int enable = m_config.snapshot()->qrcode_enable;
    printf("OrvikQrcode::start_thread %d\n", enable);
    if (enable != 0) wake();
}

int OrvikQrcode::start() {
    uint8_t p[kIvsCodeParamSize];
    memset(p, 0, sizeof(p));
    // The reader gets the exact output size that channel 2's scaler delivers.
    put_int(p, kIvsCodeWidth, m_vi.m_chn[kFsChannel].attr.scaler.out_width);
    put_int(p, kIvsCodeHeight, m_vi.m_chn[kFsChannel].attr.scaler.out_height);
    put_int(p, 24, 10);
    for (int i = 0; i < 6; ++i) put_int(p, 40 + 4 * size_t(i), 2 + i);
    put_int(p, 64, 15);
    put_int(p, 68, 17);
    m_iface = cam_ivs_code_init(p, sizeof(p));
    if (!m_iface) {
        fprintf(stderr, "OrvikQrcode::start ScanCodeInterfaceInit(%d) failed\n", m_group);
        return -1;
    }
    return open_channel();
}

// Wraps the text as /params/data and sends it to "/ui/qrcode/result" from the reader's thread.
void OrvikQrcode::ui_result(const std::string& text) {
    xml_doc doc;
    doc.set_text("/params/data", text.c_str());
    printf("OrvikQrcode::ui_result body = %s\n", doc.text());
    omsg client;
    client.request("/ui/qrcode/result", doc.text());
}

// Returns result->count even when no text is told, so get_result answers 1 for stale, short or
// repeated texts too.
int OrvikQrcode::take_codes(const IvsCodeResult* result) {
    if (!result || result->count == 0) return 0;
    // A call that began while the picture was read owns the unit now; the read is stale.
    if (m_links->calls_begun() != m_read_calls) return result->count;
    // At most kMaxEntries entries are looked at, even if the record counts more.
    int n = result->count < kMaxEntries ? result->count : kMaxEntries;
    for (int i = 0; i < n; ++i) {
        const IvsCodeEntry& e = result->entries[i];
        if (e.length < 1 || !e.text) continue;
        // strnlen limits the read to kMaxText bytes when a text lacks a terminator.
        std::string text(e.text, strnlen(e.text, kMaxText));
        // With kMinText 5, "abcd" is dropped.
        if (text.size() < size_t(kMinText)) continue;
        timeval now;
        gettimeofday(&now, nullptr);
        long ms = (now.tv_sec - m_last_time.tv_sec) * 1000L + (now.tv_usec - m_last_time.tv_usec) / 1000;
        // The same text 400 ms later is skipped, and 1200 ms later it is told again. m_last_time
        // moves only when a text is told, so a code held in view repeats about once a second.
        if (text == m_last_text && labs(ms) < kRepeatMs) continue;
        m_last_time = now;
        m_last_text = text;
        ui_result(text);
    }
    return result->count;
}

// Waits up to kPollMs (15 s) for a processed picture.
int OrvikQrcode::get_result() {
    int r = cam_ivs_poll_result(m_channel, kPollMs);
    if (r < 0) {
        fprintf(stderr, "OrvikQrcode::get_result IMP_IVS_PollingResult(%d) failed ret=%d\n", m_channel, r);
        return -1;
    }
    void* result = nullptr;
    r = cam_ivs_get_result(m_channel, &result);
    if (r < 0) {
        fprintf(stderr, "OrvikQrcode::get_result IMP_IVS_GetResult(%d) failed ret=%d\n", m_channel, r);
        return -1;
    }
    // take_codes accepts a null record; the record is released in every case after this point.
    int count = take_codes(static_cast<const IvsCodeResult*>(result));
    r = cam_ivs_release_result(m_channel, result);
    if (r < 0) {
        fprintf(stderr, "IMP_IVS_ReleaseResult(%d) failed ret=%d\n", m_channel, r);
        return -1;
    }
    return count != 0 ? 1 : 0;
}

int OrvikQrcode::read_once() {
    // Sampled before the busy test: a call that begins between the two is then seen by one
    // of them.
    begin_read();
    if (m_links->busy()) {
        // The pause keeps process, which loops straight back on kBusy, from spinning.
        usleep(100000);
        return kBusy;
    }
    return get_result();
}

bool OrvikQrcode::process() {
    sleep(1);
    printf("OrvikQrcode::process \n");
    if (m_config.snapshot()->qrcode_enable == 0) return false;

    hold_camera(kFsChannel);
    start();

    int errors = 0;
    for (;;) {
        if (run_ended()) return false;
        int r = read_once();
        // Busy passes neither count as errors nor reset the streak.
        if (r == kBusy) continue;
        if (r < 0) {
            // A reader without results is set up again; the daemon keeps running.
            if (too_many_errors(errors, kMaxErrors)) return m_run != 0;
        } else {
            errors = 0;
        }
    }
}
