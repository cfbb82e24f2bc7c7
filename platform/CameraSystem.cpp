#include "platform/CameraSystem.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace {

char g_calls[4096];
std::atomic<size_t> g_calls_len{0};
char g_fail[64];
std::atomic<int> g_log_fd{-2};  // -2: environment not read yet

void read_environment() {
    int expected = -2;
    const char* log = getenv("ORVIK_CAMSYS_LOG");
    int fd = log && *log ? open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644) : -1;
    if (!g_log_fd.compare_exchange_strong(expected, fd)) {
        if (fd >= 0) close(fd);
        return;
    }
    const char* fail = getenv("ORVIK_CAMSYS_FAIL");
    if (fail && !g_fail[0]) {
        size_t n = strlen(fail);
        if (n >= sizeof(g_fail)) n = sizeof(g_fail) - 1;
        memcpy(g_fail, fail, n);
        g_fail[n] = 0;
    }
}

// Records the call; returns -1 when it is the one told to fail.
int record(const char* call) {
    if (g_log_fd.load() == -2) read_environment();
    size_t n = strlen(call);
    size_t at = g_calls_len.fetch_add(n + 1);
    if (at + n + 1 < sizeof(g_calls)) {
        memcpy(g_calls + at, call, n);
        g_calls[at + n] = ' ';
    }
    int fd = g_log_fd.load();
    if (fd >= 0) {
        char line[80];
        size_t len = n < sizeof(line) - 1 ? n : sizeof(line) - 1;
        memcpy(line, call, len);
        line[len++] = '\n';
        if (write(fd, line, len) < 0) {
            // A lost record line is not worth failing the call for.
        }
    }
    return g_fail[0] && strcmp(g_fail, call) == 0 ? -1 : 0;
}

}  // namespace

int cam_isp_open() { return record("cam_isp_open"); }
int cam_isp_add_sensor(const CamSensorInfo* sensor) {
    if (!sensor) return -1;
    return record("cam_isp_add_sensor");
}
int cam_isp_enable_sensor() { return record("cam_isp_enable_sensor"); }
int cam_system_init() { return record("cam_system_init"); }
int cam_isp_enable_tuning() { return record("cam_isp_enable_tuning"); }
int cam_tuning_set_contrast(unsigned char) { return record("cam_tuning_set_contrast"); }
int cam_tuning_set_sharpness(unsigned char) { return record("cam_tuning_set_sharpness"); }
int cam_tuning_set_saturation(unsigned char) { return record("cam_tuning_set_saturation"); }
int cam_tuning_set_brightness(unsigned char) { return record("cam_tuning_set_brightness"); }
int cam_tuning_set_running_mode(int) { return record("cam_tuning_set_running_mode"); }
int cam_system_exit() { return record("cam_system_exit"); }
int cam_isp_disable_sensor() { return record("cam_isp_disable_sensor"); }
int cam_isp_del_sensor(const CamSensorInfo* sensor) {
    if (!sensor) return -1;
    return record("cam_isp_del_sensor");
}
int cam_isp_disable_tuning() { return record("cam_isp_disable_tuning"); }
int cam_isp_close() { return record("cam_isp_close"); }

void camsys_fail(const char* call) {
    if (g_log_fd.load() == -2) read_environment();
    size_t n = call ? strlen(call) : 0;
    if (n >= sizeof(g_fail)) n = sizeof(g_fail) - 1;
    if (n) memcpy(g_fail, call, n);
    g_fail[n] = 0;
}

const char* camsys_calls() {
    size_t n = g_calls_len.load();
    if (n >= sizeof(g_calls)) n = sizeof(g_calls) - 1;
    g_calls[n] = 0;
    return g_calls;
}

void camsys_reset() {
    g_calls_len.store(0);
    g_calls[0] = 0;
}

// Address and thread sanitizer builds keep shadow memory beside the daemon's own.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define CAMSYS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define CAMSYS_SANITIZER 1
#endif
#endif

int camsys_memory_limit_kb() {
    // A simulated unit may be given a smaller memory, to see the daemon run out of it.
    const char* forced = getenv("ORVIK_CAMSYS_MEM_LIMIT_KB");
    if (forced && atoi(forced) > 0) return atoi(forced);
    constexpr int kDeviceLimitKb = 16385;
    // What a PC build of the daemon holds resident beyond the device: its desktop libraries
    // and the simulated hardware buffers.
    constexpr int kPcBaseKb = 48 * 1024;
    // The simulated encoders (x264 and x265 side by side at up to 1920 x 1080, and a JPEG
    // channel) run inside the daemon; on the device that memory is the encoder's own.
    constexpr int kSimEncodersKb = 160 * 1024;
#ifdef CAMSYS_SANITIZER
    // Sanitizer shadow memory and allocator quarantine, for the daemon and the encoders.
    constexpr int kSanitizerKb = 256 * 1024 + 160 * 1024;
#else
    constexpr int kSanitizerKb = 0;
#endif
    return kDeviceLimitKb + kPcBaseKb + kSimEncodersKb + kSanitizerKb;
}
