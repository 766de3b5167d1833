// Helpers for the audio tests: generated fixtures and SDL's disk driver.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "audio/player.h"
#include "support/audio_fixtures.h"
#include "support/host.h"

namespace tolvaren::testing {

// Encodes `seconds` of the lavfi source `source` (default: a 440 Hz sine at
// amplitude 1/8, stereo, 44.1 kHz) into `file` with the `ffmpeg` program; the
// codec follows from the extension unless `codec_args` names one.
inline std::filesystem::path make_audio(const std::filesystem::path& file, double seconds,
                                        const std::string& codec_args = "",
                                        const std::string& source = "sine=frequency=440:sample_rate=44100") {
    make_with_ffmpeg(file, "ffmpeg -nostdin -loglevel error -y -f lavfi -i '" + source + ":duration=" +
                               std::to_string(seconds) + "' -ac 2 " + codec_args);
    return file;
}

// Sends the device's output to `file` as raw samples (interleaved float, the
// rate and channel count the engine asks for when the driver has no
// preference). Starts SDL's audio on the disk driver for the rest of the test
// process, as the program's main thread does; the file is read at each device open.
inline void use_disk_output(const std::filesystem::path& file) {
    set_env("SDL_AUDIODRIVER", "disk");
    set_env("SDL_DISKAUDIOFILE", file.string());
    static AudioLibrary audio;
    EXPECT_EQ(audio.error(), "");
}

struct Samples {
    std::vector<float> data;  // interleaved
    int channels = kFallbackFormat.channels;
    int rate = kFallbackFormat.rate;

    size_t frames() const { return data.size() / static_cast<size_t>(channels); }
    // Largest absolute sample in frames [from, to).
    float peak(size_t from, size_t to) const {
        float p = 0.0f;
        for (size_t i = from * channels; i < std::min(to, frames()) * channels; ++i) p = std::max(p, std::fabs(data[i]));
        return p;
    }
    // Frequency of the first channel in frames [from, to), from its rising
    // zero crossings. Stretches of silence (the device ran dry while a slow,
    // instrumented build decoded) are left out: they carry no pitch.
    double frequency(size_t from, size_t to) const {
        const size_t window = static_cast<size_t>(rate) / 100;  // 10 ms
        to = std::min(to, frames());
        int crossings = 0;
        size_t counted = 0;
        for (size_t w = from; w + window <= to; w += window) {
            if (peak(w, w + window) < 0.01f) continue;
            // Each window owns the step into its last frame's successor too:
            // the windows tile the steps, so none is missed at a boundary
            // (one missed there in every few windows skews a pure tone's
            // count by several per cent).
            for (size_t i = w + 1; i <= w + window && i < to; ++i)
                if (data[(i - 1) * channels] < 0.0f && data[i * channels] >= 0.0f) ++crossings;
            counted += window;
        }
        return counted == 0 ? 0.0 : crossings * static_cast<double>(rate) / static_cast<double>(counted);
    }
};

inline Samples read_output(const std::filesystem::path& file) {
    Samples s;
    std::ifstream in(file, std::ios::binary);
    in.seekg(0, std::ios::end);
    auto size = static_cast<size_t>(in.tellg());
    in.seekg(0);
    s.data.resize(size / sizeof(float));
    in.read(reinterpret_cast<char*>(s.data.data()), static_cast<std::streamsize>(s.data.size() * sizeof(float)));
    return s;
}

}  // namespace tolvaren::testing
