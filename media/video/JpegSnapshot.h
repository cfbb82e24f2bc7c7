// One picture of the main camera stream as a JPEG file: a temporary JPEG channel on encoder
// group 0 (fed by frame-source channel 0) that takes one picture and is removed again.
#pragma once

#include <cstddef>

class OrvikVi;

class JpegSnapshot {
public:
    static constexpr int kChannel = 4;  // record 0's index plus 4
    static constexpr int kMaxWidth = 1920;
    static constexpr int kMaxHeight = 1080;
    // No snapshot file of the unit is larger: colour noise, which JPEG compresses worst, makes
    // 2.0 MB at 1920 x 1080 at the unit's quality and 2.7 MB at JPEG's best (4:2:0). A larger
    // file at a snapshot's name is not one, and is never read whole into memory.
    static constexpr size_t kMaxFileBytes = 4u << 20;

    // The picture's rate is record 0's of vi, read at create().
    explicit JpegSnapshot(const OrvikVi& vi) : m_vi(vi) {}

    int create(int width, int height);
    // 1 when a pack was written completely, 0 when none was, -1 on failure.
    int save(const char* path);
    int destroy();

private:
    const OrvikVi& m_vi;
};
