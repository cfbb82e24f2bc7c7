// Named GPIO lines through the sysfs GPIO interface. Objects carry no data; the state is
// process-wide. The only line is "cam_led".
#pragma once

class sGpio {
public:
    sGpio() = default;
    ~sGpio() = default;

    // Exports and prepares the lines on the first call of the process; 0 for a known name.
    int open(const char* name, int arg);
    int init(const char* name, int arg);
    int close();
    int set_direction(const char* name, int direction);  // 1 out, 0 in
    int set_value(const char* name, int value);          // 0 or 1
    int get_value(const char* name);
};

extern int gpio_initialised;
