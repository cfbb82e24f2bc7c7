#include "daemon/Supervisor.h"

#include <malloc.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/Thread.h"
#include "base/omsg.h"
#include "daemon/Globals.h"
#include "platform/CameraSystem.h"

namespace {

// Sensor description handed to the ISP; kept for the tear-down.
CamSensorInfo g_sensor;

// Client for the signal handler, built beforehand so the handler does not allocate.
omsg* g_dump_client = nullptr;
std::atomic<int> g_dumping{0};

void say(const char* text) {
    size_t n = strlen(text);
    while (n > 0) {
        ssize_t w = write(2, text, n);
        if (w <= 0) return;
        text += w;
        n -= (size_t)w;
    }
}

// "<prefix><number>\n" to standard error, async-signal-safe.
void say_number(const char* prefix, int value) {
    char digits[16];
    int n = 0;
    unsigned v = value < 0 ? (unsigned)(-(long)value) : (unsigned)value;
    do {
        digits[n++] = char('0' + v % 10);
        v /= 10;
    } while (v);
    char line[64];
    size_t len = 0;
    for (const char* p = prefix; *p && len < 40; ++p) line[len++] = *p;
    if (value < 0) line[len++] = '-';
    while (n > 0) line[len++] = digits[--n];
    line[len++] = '\n';
    line[len] = 0;
    say(line);
}

void fill_sensor() {
    memset(&g_sensor, 0, sizeof(g_sensor));
    snprintf(g_sensor.name, sizeof(g_sensor.name), "%s", "gc2053");
    g_sensor.bus = CAM_BUS_I2C;
    snprintf(g_sensor.i2c_type, sizeof(g_sensor.i2c_type), "%s", "gc2053");
    g_sensor.i2c_addr = 0x37;
}

const int kFatalSignals[] = {SIGFPE, SIGSEGV, SIGTERM, SIGHUP, SIGINT, SIGQUIT, SIGABRT};

// One arena for the main thread and one shared by the workers: they allocate little per
// packet, and every further arena keeps its own free memory after a call's threads are gone.
constexpr int kMallocArenas = 2;
// A fixed threshold: the C library would otherwise raise it to the largest block freed so far
// (a picture), after which the encoders' buffers stay in the arenas when a call ends.
constexpr int kMallocMmapBytes = 256 * 1024;
// Long enough for the recorder to write what it holds and close its file; bounded, because
// the thread the signal interrupted may hold a lock the recorder needs.
constexpr int kRecordingCloseMs = 2000;
// Free memory at an arena's end given back on the spot beyond this; below it, what a frame
// allocates and frees again does not move the end up and down 25 times a second.
constexpr int kMallocTrimBytes = 1024 * 1024;

}  // namespace

MemWatchdog g_mem_watchdog = {sys_mem_vmrss, camsys_memory_limit_kb(), 0, sys_malloc_release};

void sys_malloc_setup() {
    mallopt(M_ARENA_MAX, kMallocArenas);
    mallopt(M_MMAP_THRESHOLD, kMallocMmapBytes);
    mallopt(M_TRIM_THRESHOLD, kMallocTrimBytes);
}

void sys_malloc_release() { malloc_trim(0); }

void sys_dump(int sig) {
    // A second fatal signal waits for the first road to end the process; one raised by the
    // road itself (on the same thread) ends it at once.
    int tid = sys_gettid();
    int owner = 0;
    if (!g_dumping.compare_exchange_strong(owner, tid)) {
        if (owner == tid) _exit(255);
        for (;;) pause();
    }
    say_number("sys_dump: ", sig);
    g_thread_names.log_signal(sig);
    ing_imp_exit();
    if (g_dump_client) g_dump_client->request("/ui/talk/stop", nullptr);
    // A recording in progress keeps what was recorded until now.
    g_av_media.finish(kRecordingCloseMs);
    // Status -1. Not exit(): it would destroy the global components while other threads
    // still use them (the signal can come in the middle of start-up).
    _exit(255);
}

void sys_exit() {
    g_av_media.finish(kRecordingCloseMs);
    fflush(nullptr);
    _exit(255);
}

void sys_signal_log(int sig) { say_number("signal: ", sig); }

void install_signal_handlers() {
    if (!g_dump_client) g_dump_client = new omsg;
    for (int sig : kFatalSignals) signal(sig, sys_dump);
    signal(SIGPIPE, sys_signal_log);
}

int vmrss_from_file(const char* path) {
    FILE* f = fopen(path, "r");
    if (!f) return 0;
    char buf[2048];
    size_t n = fread(buf, 1, sizeof(buf) - 1, f);
    fclose(f);
    if (n == 0) return 0;
    buf[n] = 0;
    const char* p = strstr(buf, "VmRSS:");
    if (!p) return 0;
    return atoi(p + strlen("VmRSS:"));
}

int sys_mem_vmrss() {
    char path[64];
    snprintf(path, sizeof(path), "/proc/%d/status", (int)getpid());
    return vmrss_from_file(path);
}

int ing_imp_init() {
    fill_sensor();
    if (cam_isp_open() < 0) {
        fprintf(stderr, "failed to open ISP\n");
        return -1;
    }
    int ret = cam_isp_add_sensor(&g_sensor);
    if (ret < 0) {
        fprintf(stderr, "failed to AddSensor ret = %d, SENSOR_NAME = %s\n", ret, "gc2053");
        return -1;
    }
    if (cam_isp_enable_sensor() < 0) {
        fprintf(stderr, "failed to EnableSensor\n");
        return -1;
    }
    if (cam_system_init() < 0) {
        fprintf(stderr, "IMP_System_Init failed\n");
        return -1;
    }
    if (cam_isp_enable_tuning() < 0) {
        fprintf(stderr, "IMP_ISP_EnableTuning failed\n");
        return -1;
    }
    cam_tuning_set_contrast(128);
    cam_tuning_set_sharpness(128);
    cam_tuning_set_saturation(128);
    cam_tuning_set_brightness(128);
    if (cam_tuning_set_running_mode(CAM_RUNNING_DAY) < 0) {
        fprintf(stderr, "failed to set running mode\n");
        return -1;
    }
    fprintf(stderr, "ing_imp_init ok\n");
    return 0;
}

// Runs from the signal handler too: output only through write().
void ing_imp_exit() {
    if (cam_system_exit() < 0) say("IMP_System_Exit failed\n");
    if (cam_isp_disable_sensor() < 0) say("IMP_ISP_DisableSensor failed\n");
    if (cam_isp_del_sensor(&g_sensor) < 0) say("IMP_ISP_DelSensor failed\n");
    if (cam_isp_disable_tuning() < 0) say("IMP_ISP_DisableTuning failed\n");
    if (cam_isp_close() < 0) say("IMP_ISP_Close failed\n");
}

bool MemWatchdog::tick(time_t now) {
    time_t distance = now - last_check;
    if (distance < 0) distance = -distance;
    if (distance < 5) return false;
    last_check = now;
    if (release) release();
    return read_vmrss() >= limit_kb;
}

void* orvik_misc_thread(void*) {
    sleep(4);
    for (;;) {
        g_msg_center.process();
        if (g_mem_watchdog.tick(time(nullptr))) break;
        usleep(100000);
    }
    fprintf(stderr, "sys_mem_process VmRSS=%d, force exit!\n", g_mem_watchdog.read_vmrss());
    {
        omsg client;
        client.request("/ui/talk/stop", nullptr);
    }
    sys_exit();
}

int start_misc_thread() {
    // It ends the process itself when memory runs out, so nobody joins it.
    Thread thread;
    int err = thread.start("orvik_misc_thread", [] { orvik_misc_thread(nullptr); }, registered_in(g_thread_names));
    if (err != 0) {
        errno = err;
        perror("start_misc_thread pthread_create");
        return -1;
    }
    thread.detach();
    return 0;
}

int read_int_file(const char* path) {
    FILE* f = fopen(path, "r");
    if (!f) return 0;
    int value = 0;
    if (fscanf(f, "%d", &value) != 1) value = 0;
    fclose(f);
    return value;
}

int panel_of_model(int model) { return model >= 970 && model <= 989 ? 1 : 0; }

void load_model_files() {
    g_model = read_int_file("/orvik/etc/limit");
    g_brimol = read_int_file("/orvik/bin/brimol");
    g_nalvo = read_int_file("/orvik/bin/nalvo");
    g_zaq = read_int_file("/orvik/bin/zaq");
    g_special_dtmf = read_int_file("/orvik/bin/special_dtmf");
    if (panel_of_model(g_model)) g_panel = 1;
}
