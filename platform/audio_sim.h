// Stand-in for the camera chip's audio input and output, so the talk audio runs on a PC.
// Both devices run on one monotonic sample clock like the real codec: the input delivers a
// frame every frame period (a poll waits for it), the output plays queued frames at the same
// rate (a blocking send waits while its queue is full).
//
// Set up through the environment, read whenever a device is enabled:
//   ORVIK_AUDIO_MIC   "silence" (default) | "tone:<hz>:<dBFS>" | "wav:<path>" (looped)
//   ORVIK_AUDIO_SPK   "discard" (default) | "wav:<path>" at the output's rate and channel count;
//                     an enable in another format starts the file anew
//   ORVIK_AUDIO_MIC_TAP  path of a WAV file that gets everything the input delivers
//   ORVIK_AUDIO_ECHO  "<delay ms>:<gain dB>": speaker signal added to the microphone
//   ORVIK_AUDIO_FAIL  "<call>[:<count>]": the named call fails count times (default: always);
//                     calls: ai_enable ai_set_attr ai_poll ai_get_frame ao_enable_chn
//                     ao_set_attr ao_send_frame (read once; sim_audio_inject_failure after)
#pragma once

#include <cstdint>

// Device attributes, as given at enable time.
struct sim_audio_attr {
    int sample_rate;
    int bit_width;
    int sound_mode;        // 1 mono, 2 stereo (the output only); equals channels
    int frame_count;       // frames the device buffers
    int samples_per_frame;
    int channels;          // the output's samples are interleaved
};

struct sim_audio_frame {
    const int16_t* data;   // owned by the device until released (input)
    int length;            // bytes
    int64_t timestamp_us;  // capture time on the monotonic clock
};

enum sim_audio_error {
    SIM_AUDIO_OK = 0,
    SIM_AUDIO_ERR_STATE = -0x100,    // device or channel not enabled
    SIM_AUDIO_ERR_PARAM = -0x101,
    SIM_AUDIO_ERR_TIMEOUT = -0x102,
    SIM_AUDIO_ERR_NO_FRAME = -0x103,
    SIM_AUDIO_ERR_INJECTED = -0x1FF,
};

// Input (microphone).
int sim_ai_set_attr(int dev, const sim_audio_attr* attr);
int sim_ai_get_attr(int dev, sim_audio_attr* attr);
int sim_ai_enable(int dev);
int sim_ai_disable(int dev);
int sim_ai_set_chn_depth(int dev, int chn, int depth);
int sim_ai_get_chn_depth(int dev, int chn, int* depth);
int sim_ai_enable_chn(int dev, int chn);
int sim_ai_disable_chn(int dev, int chn);
// Waits up to timeout_ms for a captured frame; 0 when one is ready.
int sim_ai_poll(int dev, int chn, int timeout_ms);
// nonblock 1: fails with SIM_AUDIO_ERR_NO_FRAME when none is ready; 0 waits for one.
int sim_ai_get_frame(int dev, int chn, sim_audio_frame* frame, int nonblock);
int sim_ai_release_frame(int dev, int chn, sim_audio_frame* frame);
int sim_ai_set_vol(int dev, int chn, int vol);
int sim_ai_get_vol(int dev, int chn, int* vol);
int sim_ai_set_gain(int dev, int chn, int gain);
int sim_ai_get_gain(int dev, int chn, int* gain);

// Output (speaker).
int sim_ao_set_attr(int dev, const sim_audio_attr* attr);
int sim_ao_get_attr(int dev, sim_audio_attr* attr);
int sim_ao_enable(int dev);
int sim_ao_disable(int dev);
int sim_ao_enable_chn(int dev, int chn);
int sim_ao_disable_chn(int dev, int chn);
// nonblock 0: waits while the queue is full.
int sim_ao_send_frame(int dev, int chn, const sim_audio_frame* frame, int nonblock);
int sim_ao_clear_buf(int dev, int chn);  // drops queued output
int sim_ao_flush_buf(int dev, int chn);  // waits until queued output has played
int sim_ao_set_vol(int dev, int chn, int vol);
int sim_ao_get_vol(int dev, int chn, int* vol);
int sim_ao_set_gain(int dev, int chn, int gain);
int sim_ao_get_gain(int dev, int chn, int* gain);

// Test aids: counts since process start.
struct sim_audio_stats {
    long ai_enables;
    long ai_frames;     // frames handed out
    long ai_dropped;    // frames lost because nobody read them in time
    long ao_enables;
    long ao_frames;     // frames queued for playing
    long ao_underruns;  // times the output ran dry while enabled
};
void sim_audio_get_stats(sim_audio_stats* stats);
// Makes `call` fail `count` times (-1: always); a null call or a count of 0 ends injection.
void sim_audio_inject_failure(const char* call, int count);
