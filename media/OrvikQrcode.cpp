/*
 * A detached thread sleeps on a semaphore and, once posted, calls process until it returns false.
 * Each run creates the camera's channels and an IVS group, binds frame-source channel kFsChannel
 * to the group, enables the camera and starts the code reader. It then polls for results until the
 * run is halted or restarted, or until six polls in a row fail. Found texts pass through
 * take_codes and ui_result. stop and destroy_group undo the set-up, including one that stopped
 * half-way. m_run and m_restart are atomics shared with the threads that call wake, halt and
 * restart.
 */
#include "media/OrvikQrcode.h"

#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/SysConfig.h"
#include "base/ThreadNames.h"
#include "base/omsg.h"
#include "base/xml_doc.h"
#include "media/OrvikVi.h"

namespace {

// Index into g_orvik_vi.m_chn: its scaler output sizes the reader's frames, and its source is what
// gets bound to the group.
constexpr int kFsChannel = 2;
// Longest text taken from a result entry.
constexpr size_t kMaxText = 4096;

// memcpy writes a native-order int at any byte offset, whether or not that offset is aligned.
void put_int(uint8_t* p, size_t at, int v) { memcpy(p + at, &v, sizeof(v)); }

}  // namespace

OrvikQrcode::OrvikQrcode() { sem_init(&m_wake, 0, 0); }

void* OrvikQrcode::thread_main(void* arg) {
    auto* self = static_cast<OrvikQrcode*>(arg);
    g_thread_names.add("orvik_qr_thread");
    set_thread_system_name("orvik_qr_thread");
    for (;;) {
        // Any failed wait, such as one interrupted by a signal, is retried.
        while (sem_wait(&self->m_wake) != 0) {
        }
        // A true result means the run gave up while still running, so set-up starts over without
        // waiting for a new post.
        while (self->process()) {
        }
    }
    return nullptr;
}

void OrvikQrcode::start_thread() {
    pthread_t t;
    int r = pthread_create(&t, nullptr, thread_main, this);
    if (r != 0) {
        errno = r;
        perror("OrvikQrcode pthread_create");
    } else {
        pthread_detach(t);
    }
    usleep(20000);
    printf("OrvikQrcode::start_thread %d\n", g_sys_config.qrcode_enable);
    if (g_sys_config.qrcode_enable != 0) wake();
}

void OrvikQrcode::wake() {
    // Posts only when no run is active, so repeated wakes do not queue extra runs.
    if (m_run != 0) return;
    sem_post(&m_wake);
    m_run = 1;
}

void OrvikQrcode::halt() { m_run = 0; }

// The running loop sees m_restart, clears it, tears down and returns false. The thread then takes
// this post and starts a fresh run.
void OrvikQrcode::restart() {
    m_restart = 1;
    m_run = 1;
    sem_post(&m_wake);
}

int OrvikQrcode::create_group() {
    if (g_orvik_vi.acquire_ivs_group(m_group) < 0) return -1;
    m_group_created = 1;
    return 0;
}

int OrvikQrcode::destroy_group() {
    // When no group is held this does nothing, so it can follow any run, including one whose
    // create_group failed.
    if (!m_group_created) return 0;
    if (g_orvik_vi.release_ivs_group(m_group) < 0) return -1;
    m_group_created = 0;
    return 0;
}

int OrvikQrcode::start() {
    uint8_t p[kIvsCodeParamSize];
    memset(p, 0, sizeof(p));
    put_int(p, kIvsCodeWidth, g_orvik_vi.m_chn[kFsChannel].attr.scaler.out_width);
    put_int(p, kIvsCodeHeight, g_orvik_vi.m_chn[kFsChannel].attr.scaler.out_height);
    put_int(p, 24, 10);
    for (int i = 0; i < 6; ++i) put_int(p, 40 + 4 * size_t(i), 2 + i);
    put_int(p, 64, 15);
    put_int(p, 68, 17);
    // Each failing step returns -1 and leaves m_iface and m_started as they are, so stop can clean
    // up whatever was made.
    m_iface = cam_ivs_code_init(p, sizeof(p));
    if (!m_iface) {
        fprintf(stderr, "OrvikQrcode::start ScanCodeInterfaceInit(%d) failed\n", m_group);
        return -1;
    }
    if (cam_ivs_create_chn(m_channel, m_iface) < 0) {
        fprintf(stderr, "OrvikQrcode::start IMP_IVS_CreateChn(%d) failed\n", m_channel);
        return -1;
    }
    if (cam_ivs_register_chn(m_group, m_channel) < 0) {
        fprintf(stderr, "OrvikQrcode::start IMP_IVS_RegisterChn(%d, %d) failed\n", m_group, m_channel);
        return -1;
    }
    if (cam_ivs_start_recv(m_channel) < 0) {
        fprintf(stderr, "OrvikQrcode::start IMP_IVS_StartRecvPic(%d) failed\n", m_channel);
        return -1;
    }
    m_started = 1;
    return 0;
}

int OrvikQrcode::stop() {
    if (m_started) {
        int r = cam_ivs_stop_recv(m_channel);
        if (r < 0) {
            fprintf(stderr, "OrvikQrcode::stop IMP_IVS_StopRecvPic(%d) failed ret = %d\n", m_channel, r);
            return -1;
        }
        sleep(1);
    }
    // Also after a set-up that failed half-way, so that the next run can make its channel.
    if (m_iface) {
        int r = cam_ivs_unregister_chn(m_channel);
        // Until the reader has started, errors here are ignored, since the channel may never have
        // been created or registered.
        if (r < 0 && m_started) {
            fprintf(stderr, "OrvikQrcode::stop IMP_IVS_UnRegisterChn(%d) failed ret = %d\n", m_channel, r);
            return -1;
        }
        r = cam_ivs_destroy_chn(m_channel);
        if (r < 0 && m_started) {
            fprintf(stderr, "OrvikQrcode::stop IMP_IVS_DestroyChn(%d) failed ret = %d\n", m_channel, r);
            return -1;
        }
        cam_ivs_release(m_iface);
        m_iface = nullptr;
    }
    if (m_vi_held) {
        // A value of 2 means enable succeeded and must be undone first; a value of 1 only destroys
        // the channels.
        if (m_vi_held == 2) g_orvik_vi.disable();
        g_orvik_vi.destroy_channels();
        m_vi_held = 0;
    }
    m_started = 0;
    return 0;
}

void OrvikQrcode::ui_result(const std::string& text) {
    xml_doc doc;
    doc.set_text("/params/data", text.c_str());
    printf("OrvikQrcode::ui_result body = %s\n", doc.text());
    omsg client;
    client.request("/ui/qrcode/result", doc.text());
}

int OrvikQrcode::take_codes(const IvsCodeResult* result) {
    if (!result || result->count == 0) return 0;
    // Only the first kMaxEntries entries are read, but the detector's full count is still
    // returned.
    int n = result->count < kMaxEntries ? result->count : kMaxEntries;
    for (int i = 0; i < n; ++i) {
        const IvsCodeEntry& e = result->entries[i];
        if (e.length < 1 || !e.text) continue;
        // The text ends at its first NUL or at kMaxText; the length field only decides whether the
        // entry is empty.
        std::string text(e.text, strnlen(e.text, kMaxText));
        if (text.size() < size_t(kMinText)) continue;
        timeval now;
        gettimeofday(&now, nullptr);
        // For example, the same text seen 400 ms after it was last reported is skipped, while at
        // 1200 ms it is reported again. labs also covers a wall clock set backwards.
        long ms = (now.tv_sec - m_last_time.tv_sec) * 1000L + (now.tv_usec - m_last_time.tv_usec) / 1000;
        if (text == m_last_text && labs(ms) < kRepeatMs) continue;
        // The time is updated only on a report, so a code held in view is re-sent about once per
        // second.
        m_last_time = now;
        m_last_text = text;
        ui_result(text);
    }
    return result->count;
}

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
    int count = take_codes(static_cast<const IvsCodeResult*>(result));
    r = cam_ivs_release_result(m_channel, result);
    if (r < 0) {
        fprintf(stderr, "IMP_IVS_ReleaseResult(%d) failed ret=%d\n", m_channel, r);
        return -1;
    }
    // Finding no entries still counts as success; only a failed call counts as an error.
    return count != 0 ? 1 : 0;
}

bool OrvikQrcode::process() {
    sleep(1);
    printf("OrvikQrcode::process \n");
    if (g_sys_config.qrcode_enable == 0) return false;

    // Only channels this run created are marked as held, so stop destroys nothing it did not make.
    m_vi_held = g_orvik_vi.create_channels() == 0 ? 1 : 0;
    create_group();
    g_orvik_vi.bind(g_orvik_vi.m_chn[kFsChannel].src, CamCell{CAM_DEV_IVS, m_group, 0});
    if (m_vi_held && g_orvik_vi.enable() == 0) m_vi_held = 2;
    start();

    int errors = 0;
    for (;;) {
        // When m_run is 0 this is a halt, and m_restart is left as it is. When m_run is not 0 it
        // is a restart: the flag is cleared, and restart's post begins the next run.
        if (m_run == 0 || m_restart != 0) {
            if (m_run != 0) m_restart = 0;
            stop();
            destroy_group();
            return false;
        }
        // During a call the reader stays set up but is not polled; the flags are checked every 100
        // ms.
        if (m_links->busy()) {
            usleep(100000);
            continue;
        }
        if (get_result() < 0) {
            // A reader without results is set up again; the daemon keeps running.
            if (++errors >= kMaxErrors) {
                fprintf(stderr, "OrvikQrcode::process err > 5, restart !\n");
                stop();
                destroy_group();
                // This returns true only when still running, so thread_main runs set-up again at
                // once.
                return m_run != 0;
            }
        } else {
            errors = 0;
        }
    }
}
