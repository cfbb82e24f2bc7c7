// Measurements of written media files by real tools: ffprobe for streams and durations,
// ffmpeg to take the audio out, sox to find a tone's level in a narrow band.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

namespace media_probe {

inline std::string run(const std::string& cmd) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[512];
    while (fgets(buf, sizeof buf, p)) out += buf;
    pclose(p);
    return out;
}

// "key=value" of the first stream of the given type ("a" or "v"); "" when there is none.
inline std::string stream_field(const std::string& file, const char* type, const char* key) {
    std::string out = run(std::string("ffprobe -v error -select_streams ") + type + ":0 -show_entries stream=" + key +
                          " -of default=nw=1:nk=1 '" + file + "' 2>/dev/null");
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

// Length of the first audio stream from its sample count, as the container's header gives it.
inline double audio_seconds(const std::string& file) {
    double samples = atof(stream_field(file, "a", "nb_frames").c_str());
    double rate = atof(stream_field(file, "a", "sample_rate").c_str());
    return rate > 0 ? samples / rate : -1;
}

// RMS amplitude (0..1) of the file's audio within [lo, hi] Hz, measured by sox.
inline double band_rms(const std::string& file, int lo, int hi) {
    std::string wav = file + ".probe.wav";
    run("ffmpeg -v error -y -i '" + file + "' -vn -ac 1 -ar 8000 -c:a pcm_s16le '" + wav + "' 2>/dev/null");
    std::string out = run("sox '" + wav + "' -n sinc " + std::to_string(lo) + "-" + std::to_string(hi) + " stat 2>&1");
    std::remove(wav.c_str());
    size_t at = out.find("RMS     amplitude:");
    return at == std::string::npos ? -1 : atof(out.c_str() + at + 18);
}

// Seconds of talk audio a daemon's recorder said it dropped (in its output): on a loaded
// machine its thread may not run for longer than its queues hold. A recording is short by at
// most that much.
inline double dropped_seconds(const std::string& output) {
    const std::string tag = "avMedia::close ";
    double ms = 0;
    for (size_t at = output.find(tag); at != std::string::npos; at = output.find(tag, at + 1)) {
        int n = 0;
        if (sscanf(output.c_str() + at + tag.size(), "%d ms of talk audio dropped!", &n) == 1) ms += n;
    }
    return ms / 1000;
}

}  // namespace media_probe
