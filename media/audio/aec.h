// Interface of the echo cancellers. The talk pipeline hands every captured frame to process()
// and every played frame to push_far(). The tuning parameters keep harmless defaults.
#pragma once

#include <cstdint>

class aec {
public:
    aec() = default;
    virtual ~aec() = default;
    aec(const aec&) = delete;
    aec& operator=(const aec&) = delete;

    // Near-end samples in, cancelled samples out (may be the same buffer); samples written.
    virtual int process(const int16_t* near, int16_t* out, int samples) { return 0; }
    // Far-end (played) samples, the echo reference.
    virtual void push_far(const int16_t* far, int samples) {}
    virtual void reset() {}
    virtual void set_param1(int v) { param1 = v; }
    virtual void set_param2(int v) { param2 = v; }
    virtual void set_param5(float v) { param5 = v; }
    virtual void set_param3(int v) { param3 = v; }
    virtual void set_param4(int v) { param4 = v; }
    virtual void set_param6(int v) { param6 = v; }
    virtual int type() { return 0; }

    int param1 = 40;     // lower bound of the near-end activity average
    int param2 = 120;    // upper bound of the near-end activity average
    int param3 = 100;    // lower bound of the far-end activity average
    int param4 = 200;    // upper bound of the far-end activity average
    float param5 = 1.5f; // factor on the near-end average above which output counts as speech
    int param6 = 8;      // far-end bursts during which a young canceller mutes its output
};

// Mean absolute difference of consecutive samples: the loudness measure of the cancellers.
// Returns the sum in *sum when given; 0 for fewer than two samples.
uint32_t aec_activity(const int16_t* s, int samples, uint64_t* sum = nullptr);
// The running average sum / count, clamped to [lo, hi].
int aec_bound(uint64_t sum, int count, int lo, int hi);
