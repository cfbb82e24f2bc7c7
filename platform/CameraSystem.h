// PC stand-in for the camera chip's system layer: image signal processor, sensor and media
// system. Each call is recorded (in memory and, when ORVIK_CAMSYS_LOG names a file, one line
// per call there) and succeeds unless told to fail: ORVIK_CAMSYS_FAIL holds a call name
// ("cam_isp_open") or camsys_fail() sets one. Recording is async-signal-safe, since the
// tear-down runs from the fatal-signal handler.
#pragma once

enum CamBus { CAM_BUS_I2C = 0, CAM_BUS_SPI = 1 };

struct CamSensorInfo {
    char name[32];
    int bus;
    char i2c_type[20];
    int i2c_addr;
    int i2c_adapter;
    int rst_gpio;
    int pwdn_gpio;
    int power_gpio;
};

enum CamRunningMode { CAM_RUNNING_DAY = 0, CAM_RUNNING_NIGHT = 1 };

// Each returns 0, or a negative value on failure.
int cam_isp_open();
int cam_isp_add_sensor(const CamSensorInfo* sensor);
int cam_isp_enable_sensor();
int cam_system_init();
int cam_isp_enable_tuning();
int cam_tuning_set_contrast(unsigned char value);
int cam_tuning_set_sharpness(unsigned char value);
int cam_tuning_set_saturation(unsigned char value);
int cam_tuning_set_brightness(unsigned char value);
int cam_tuning_set_running_mode(int mode);
int cam_system_exit();
int cam_isp_disable_sensor();
int cam_isp_del_sensor(const CamSensorInfo* sensor);
int cam_isp_disable_tuning();
int cam_isp_close();

// Stand-in control, for tests.
// Makes the named call fail from now on (NULL: none fails).
void camsys_fail(const char* call);
// The calls made so far, "name name ..." in order; cleared by camsys_reset().
const char* camsys_calls();
void camsys_reset();

// Resident size in kB from which the daemon ends itself: the device's 16 MiB limit plus
// what this build's libraries and simulated hardware take beyond the device's.
// ORVIK_CAMSYS_MEM_LIMIT_KB simulates a unit with less memory.
int camsys_memory_limit_kb();
