// A played or prompted audio file (uploads land in the device's media folders): the first
// byte picks the extension and how the file is read (as a prompt in the talk format, as the
// player reads it in its own format, or so and then converted to a speaker a talk holds, as
// the player does midway); the rest is the file, decoded to the end.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "base/ring_buffer.h"
#include "media/files/ff_audio_file.h"

extern "C" {
#include <libavutil/log.h>
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const char* const kExt[] = {"wav", "alaw", "mulaw", "s16le", "s8", "mp3"};
    static const std::string base = "/tmp/fuzz_audio_file." + std::to_string(getpid()) + ".";
    av_log_set_level(AV_LOG_QUIET);
    if (size < 1) return 0;
    std::string path = base + kExt[data[0] % 6];
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) return 0;
    fwrite(data + 1, 1, size - 1, f);
    fclose(f);
    // The formats a talk holds the speaker in.
    static const int kDevice[][2] = {{8000, 1}, {16000, 1}, {44100, 2}, {48000, 2}};
    const int mode = data[0] / 6 % 3;
    const int* device = kDevice[data[0] / 18 % 4];
    ff_audio_file file;
    ring_buffer pcm(32768);
    const auto output = mode == 0 ? ff_audio_file::kTalkFormat : ff_audio_file::kFileFormat;
    if (file.open(path.c_str(), "fuzz", output) == ff_audio_file::kOpened) {
        for (int i = 0; i < 10000 && file.decode_packet(pcm) >= 0; ++i) {
            pcm.clear();
            if (mode == 2 && i == 2) file.convert_to(device[0], device[1]);
        }
    }
    unlink(path.c_str());
    return 0;
}
