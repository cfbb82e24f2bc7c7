/*
 * Keeps a registry of thread names and writes a one-line report of a caught signal, naming the
 * thread it hit. add() appends entries under mutex_, while find() walks the list through atomic
 * next pointers without the lock. That lets log_signal name a thread from inside a signal handler.
 * The constructor gathers what the report needs but cannot compute then, the signal descriptions
 * and the local time offset. The line is built in a fixed buffer and sent with raw writes.
 */
#include "base/ThreadNames.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>

#include "base/scoped_lock.h"

namespace {

// Descriptions of the signals, copied while it is still safe to call strsignal().
constexpr int kSignals = 65;
// This is indexed by signal number; descriptions longer than 47 characters are cut.
char g_sig_text[kSignals][48];
pthread_once_t g_sig_once = PTHREAD_ONCE_INIT;

void fill_signal_texts() {
    for (int i = 0; i < kSignals; ++i) {
        const char* t = strsignal(i);
        snprintf(g_sig_text[i], sizeof(g_sig_text[i]), "%s", t ? t : "Unknown signal");
    }
}

// Tiny append-only formatter over a fixed buffer; async-signal-safe.
struct Line {
    char buf[512];
    size_t len = 0;
    // One byte is always kept spare, and text past the buffer is dropped silently; the line has no
    // NUL, since write_all is given len.
    void put(const char* s) {
        while (*s && len + 1 < sizeof(buf)) buf[len++] = *s++;
    }
    void put_uint(unsigned long v, int width = 0) {
        char tmp[24];
        int pos = (int)sizeof(tmp);
        // Digits are built right to left, and width pads with leading zeros, so 7 at width 2 gives
        // "07".
        do {
            tmp[--pos] = char('0' + v % 10);
            v /= 10;
        } while (v && pos > 0);
        while ((int)sizeof(tmp) - pos < width && pos > 0) tmp[--pos] = '0';
        for (; pos < (int)sizeof(tmp) && len + 1 < sizeof(buf); ++pos) buf[len++] = tmp[pos];
    }
    void put_int(long v) {
        if (v < 0) {
            put("-");
            put_uint((unsigned long)(-v));
        } else {
            put_uint((unsigned long)v);
        }
    }
};

// "%Y-%m-%d %H:%M:%S" of t shifted by offset, without the time-zone machinery of libc.
void put_local_time(Line& line, time_t t, long offset) {
    long long s = (long long)t + offset;
    long long days = s / 86400;
    long long rem = s % 86400;
    // Division truncates toward zero, so a time before the epoch gives a negative rem; s = -1
    // becomes day -1 at 86399 seconds.
    if (rem < 0) {
        rem += 86400;
        --days;
    }
    // Days since 1970-01-01 to a civil date.
    long long z = days + 719468;
    long long era = (z >= 0 ? z : z - 146096) / 146097;
    unsigned doe = (unsigned)(z - era * 146097);
    unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    long long y = (long long)yoe + era * 400;
    unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    unsigned mp = (5 * doy + 2) / 153;
    unsigned d = doy - (153 * mp + 2) / 5 + 1;
    unsigned m = mp < 10 ? mp + 3 : mp - 9;
    if (m <= 2) ++y;
    line.put_uint((unsigned long)y, 4);
    line.put("-");
    line.put_uint(m, 2);
    line.put("-");
    line.put_uint(d, 2);
    line.put(" ");
    line.put_uint((unsigned long)(rem / 3600), 2);
    line.put(":");
    line.put_uint((unsigned long)(rem / 60 % 60), 2);
    line.put(":");
    line.put_uint((unsigned long)(rem % 60), 2);
}

void write_all(int fd, const char* p, size_t n) {
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w <= 0) return;
        p += w;
        n -= (size_t)w;
    }
}

}  // namespace

int sys_gettid() { return (int)syscall(SYS_gettid); }

ThreadNames::ThreadNames(const char* log_path) {
    snprintf(log_path_, sizeof(log_path_), "%s", log_path ? log_path : "");
    pthread_once(&g_sig_once, fill_signal_texts);
    tzset();
    time_t now = time(nullptr);
    struct tm tm_local;
    // The offset is read here, outside any handler, because localtime is not async-signal-safe;
    // every later report uses it as read.
    if (localtime_r(&now, &tm_local)) utc_offset_ = tm_local.tm_gmtoff;
}

ThreadNames::~ThreadNames() {
    // exit() runs this while worker threads may still start and register: close the
    // registry under its mutex so a late add() finds it closed instead of freed entries.
    // The mutex itself stays usable for those late callers.
    Entry* e;
    {
        scoped_lock lock(&mutex_);
        closed_ = true;
        e = head_.exchange(nullptr);
        tail_ = nullptr;
        count_.store(0);
    }
    while (e) {
        Entry* next = e->next.load();
        delete e;
        e = next;
    }
}

void ThreadNames::add(const char* name) {
    Entry* e = new Entry;
    e->thread = pthread_self();
    e->name = name ? name : "";
    scoped_lock lock(&mutex_);
    if (closed_) {
        delete e;
        return;
    }
    // The release stores publish a fully built entry, so a reader walking without the lock sees
    // its thread and name.
    if (tail_)
        tail_->next.store(e, std::memory_order_release);
    else
        head_.store(e, std::memory_order_release);
    tail_ = e;
    int n = count_.fetch_add(1, std::memory_order_acq_rel) + 1;
    fprintf(stderr, "orvik_talk: %d - %s - %d\n", n, e->name.c_str(), sys_gettid());
}

const char* ThreadNames::find(pthread_t thread) const {
    for (Entry* e = head_.load(std::memory_order_acquire); e; e = e->next.load(std::memory_order_acquire)) {
        if (pthread_equal(e->thread, thread)) return e->name.c_str();
    }
    return nullptr;
}

void ThreadNames::log_signal(int sig) {
    Line line;
    line.put("[");
    put_local_time(line, time(nullptr), utc_offset_);
    line.put("] ");
    const char* name = find(pthread_self());
    line.put(name ? name : "unknown thread");
    line.put(" [");
    line.put_uint((unsigned long)pthread_self());
    line.put("] caught signal[");
    line.put_int(sig);
    line.put(" ");
    line.put(sig >= 0 && sig < kSignals ? g_sig_text[sig] : "Unknown signal");
    line.put("]\n");

    struct stat st;
    // Once the log reaches kLogLimit it is removed, and the open below starts a new file.
    if (stat(log_path_, &st) == 0 && st.st_size >= kLogLimit) unlink(log_path_);
    int fd = open(log_path_, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    write_all(fd, line.buf, line.len);
    close(fd);
    write_all(2, line.buf, line.len);
}
