/*
 * Drives named GPIO lines through the sysfs files under /sys/class/gpio, looking each name up in a
 * fixed table that holds one line. The first open of the process exports the table's first line
 * and writes its direction and active_low files. Later calls go straight to that line's direction
 * and value files. Every read or write opens the file, does one transfer and closes it, so no
 * descriptor is held between calls. gpio_initialised is the process-wide flag that limits the
 * export to one attempt.
 */
#include "daemon/sGpio.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

// Set by the first open with a non-null name, whether or not init succeeded. Nothing here resets
// it, and close leaves it as it is.
int gpio_initialised = 0;

namespace {

// find_line matches name with strcmp, so the name must end in a terminator within its 16 bytes.
struct GpioLine {
    char name[16];
    int number;
    int direction;
};

// find_line searches this table, while init prepares only its first entry.
const GpioLine kLines[] = {
    {"cam_led", 8, 1},
};

// The match is exact and case-sensitive. A null or unknown name gives null, and each caller (open,
// set_direction, set_value, get_value) turns that into -1.
const GpioLine* find_line(const char* name) {
    if (!name) return nullptr;
    for (const GpioLine& l : kLines)
        if (strcmp(l.name, name) == 0) return &l;
    return nullptr;
}

void line_path(char* out, size_t size, int number, const char* file) {
    // For example, number 8 and file "value" give /sys/class/gpio/gpio8/value. Callers pass a
    // 64-byte buffer, and snprintf truncates rather than overruns it.
    snprintf(out, size, "/sys/class/gpio/gpio%d/%s", number, file);
}

// Opens, writes the text and closes; the write's result.
ssize_t write_file(const char* path, const char* text, size_t len) {
    int fd = ::open(path, O_RDWR | O_CLOEXEC);
    ssize_t n = write(fd, text, len);
    if (fd >= 0) ::close(fd);
    return n;
}

}  // namespace

// Returns 0 only for a name in the table. The export runs on the first call with any non-null
// name, even an unknown one.
int sGpio::open(const char* name, int arg) {
    if (!name) return -1;
    if (!gpio_initialised) {
        // init's result is not checked: the flag is set either way, so the export is tried once
        // per process.
        init(name, arg);
        gpio_initialised = 1;
    }
    return find_line(name) ? 0 : -1;
}

// Ignores name and arg and always prepares kLines[0]: it exports the line's number, then writes
// direction and active_low. It returns -1 only when the export file cannot be opened, and the
// results of the later writes are not looked at.
int sGpio::init(const char* name, int arg) {
    const GpioLine& line = kLines[0];
    int fd = ::open("/sys/class/gpio/export", O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        fprintf(stderr, "sGpio::init open /sys/class/gpio/export error !\n");
        return -1;
    }
    char num[16];
    int n = snprintf(num, sizeof(num), "%d", line.number);
    if (write(fd, num, (size_t)n) < 0) {
        // Already exported lines refuse a second export; the line is usable all the same.
    }
    ::close(fd);
    char path[64];
    line_path(path, sizeof(path), line.number, "direction");
    const char* dir = line.number ? "in" : "out";
    write_file(path, dir, strlen(dir));
    line_path(path, sizeof(path), line.number, "active_low");
    // active_low 0 keeps a value of 1 meaning a high level on the pin.
    write_file(path, "0", 1);
    return 0;
}

int sGpio::close() { return 0; }

// direction 1 writes "out" and 0 writes "in". Any other value, or an unknown name, returns -1
// before the file is touched. The write's own result is not checked, so 0 comes back once the
// arguments pass.
int sGpio::set_direction(const char* name, int direction) {
    const GpioLine* line = find_line(name);
    if (!line || (direction != 0 && direction != 1)) return -1;
    char path[64];
    line_path(path, sizeof(path), line->number, "direction");
    const char* dir = direction ? "out" : "in";
    write_file(path, dir, strlen(dir));
    return 0;
}

int sGpio::set_value(const char* name, int value) {
    const GpioLine* line = find_line(name);
    if (!line || (value != 0 && value != 1)) return -1;
    char path[64];
    line_path(path, sizeof(path), line->number, "value");
    // Success is exactly one byte written. Anything else returns the write's own result unchanged,
    // for example -1 when the file could not be opened.
    ssize_t n = write_file(path, value ? "1" : "0", 1);
    return n == 1 ? 0 : (int)n;
}

int sGpio::get_value(const char* name) {
    const GpioLine* line = find_line(name);
    if (!line) return -1;
    char path[64];
    line_path(path, sizeof(path), line->number, "value");
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    char c = 0;
    ssize_t n = read(fd, &c, 1);
    ::close(fd);
    // Only the first character is read. A digit gives its value ("1" gives 1), while a short read
    // or any non-digit gives -1.
    if (n != 1 || c < '0' || c > '9') return -1;
    return c - '0';
}
