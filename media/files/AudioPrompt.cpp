/*
 * Decodes one prompt file at a time into m_pcm, which the audio thread mixes into its frames.
 * start stores the path and bumps m_request. process, pumped by other loops, opens the file
 * outside m_lock and installs it only if m_request is unchanged, then decodes a packet per call.
 * close drops the file and invalidates any pending open.
 */
#include "media/files/AudioPrompt.h"

#include <cstdio>
#include <cstring>

#include "base/scoped_lock.h"
#include "media/files/media_path.h"

AudioPrompt::AudioPrompt() {}

AudioPrompt::~AudioPrompt() {
    {
        scoped_lock lock(&m_lock);
        close_locked();
    }
}

void AudioPrompt::start(const char* path) {
    if (!media_path_allowed(path)) {
        fprintf(stderr, "AudioPrompt::start refused path '%s'\n", path ? path : "");
        return;
    }
    scoped_lock lock(&m_lock);
    // A second prompt is refused while one is active or its file is still open.
    if (m_active || m_file) {
        fprintf(stderr, "AudioPrompt::start ignored '%s': '%s' is in progress\n", path, m_path);
        return;
    }
    m_pcm.clear();
    snprintf(m_path, sizeof m_path, "%s", path);
    // Bumping m_request makes any open already under way for an earlier request discard its file.
    ++m_request;
    m_active = 1;
}

int AudioPrompt::process() {
    char path[sizeof m_path];
    unsigned request;
    {
        scoped_lock lock(&m_lock);
        if (!m_active) return 0;
        if (m_file) {
            // Decoding stays at most about kAheadBytes ahead of the mixer.
            if (m_pcm.queued() >= kAheadBytes) return 0;
            // A decode failure or end of file closes; samples already queued still play.
            if (m_file->decode_packet(m_pcm) < 0) close_locked();
            return 1;
        }
        // Only one caller opens at a time.
        if (m_opening) return 0;
        m_opening = true;
        memcpy(path, m_path, sizeof path);
        request = m_request;
    }
    // Opened without the lock: the audio thread's close never waits for a file system.
    auto file = std::make_unique<ff_audio_file>();
    const bool opened = file->open(path, "AudioPrompt::open") == ff_audio_file::kOpened;
    scoped_lock lock(&m_lock);
    m_opening = false;
    // A start or close happened meanwhile; the freshly opened file is destroyed unused.
    if (request != m_request) return 0;
    if (opened) m_file = std::move(file);
    else close_locked();
    return 0;
}

void AudioPrompt::mix(int16_t* pcm, int len) {
    int16_t in[1024];
    // len is in bytes and is at most 2048; len / 2 samples are mixed.
    if (len <= 0 || len > int(sizeof in)) return;
    if (m_pcm.read(in, len) != len) return;
    for (int i = 0; i < len / 2; ++i) {
        int v = pcm[i] + in[i];
        pcm[i] = int16_t(v > 32767 ? 32767 : v < -32768 ? -32768 : v);
    }
}

void AudioPrompt::close() {
    scoped_lock lock(&m_lock);
    close_locked();
}

void AudioPrompt::close_locked() {
    m_file.reset();
    // Bumped only while active, so a pending open sees the close.
    if (m_active) ++m_request;
    m_active = 0;
}
