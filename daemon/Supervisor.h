// Supervision of the daemon: fatal-signal road, SIGPIPE logger, the camera system's
// bring-up and tear-down, the misc thread with its memory watchdog, model and marker files.
#pragma once

#include <ctime>

// Fatal signals: crash line, camera tear-down, "/ui/talk/stop", the recording closed, status
// -1. Never returns.
void sys_dump(int sig);
// Every other end of the daemon: the recording closed, output flushed, status -1. The global
// components are not destroyed: other threads still run in them.
[[noreturn]] void sys_exit();
// SIGPIPE: prints "signal: 13" and returns.
void sys_signal_log(int sig);
// Installs sys_dump for the fatal signals and sys_signal_log for SIGPIPE.
void install_signal_handlers();

// Bounds the C library's allocator before any thread starts: few arenas, and large buffers
// (the encoders', per call) mapped on their own so that freeing them returns them at once.
void sys_malloc_setup();
// Hands the pages the allocator keeps free back to the system.
void sys_malloc_release();

// Resident set size of the process in kB; 0 when unknown.
int sys_mem_vmrss();
// "VmRSS:" of a status file in the format of /proc/<pid>/status; 0 when missing.
int vmrss_from_file(const char* path);

// Brings the camera system up (0 or -1) and tears it down.
int ing_imp_init();
void ing_imp_exit();

// Checks the resident size every 5 s (either direction of the clock); the reading is a
// parameter so the check can be driven without a process of that size. Before each reading
// the allocator's free pages are handed back (when release is set): the limit is for memory
// the daemon uses, not for what the allocator keeps from a burst that is over.
struct MemWatchdog {
    int (*read_vmrss)();
    int limit_kb;
    time_t last_check;
    void (*release)();
    // One pass at time now: true when a fresh reading reached the limit.
    bool tick(time_t now);
};

extern MemWatchdog g_mem_watchdog;

// The body of orvik_misc_thread; its start registers and names it.
void* orvik_misc_thread(void* arg);
// Starts orvik_misc_thread detached; on failure reports it and goes on. 0 or -1.
int start_misc_thread();

// The integer of a model or marker file, 0 when missing or unreadable.
int read_int_file(const char* path);
// 1 for outdoor panels with a camera (models 970 to 989).
int panel_of_model(int model);
// Reads /orvik/etc/limit and the markers under /orvik/bin/ into the globals.
void load_model_files();
