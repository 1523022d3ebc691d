// Reading the demo's audio: RIFF/WAVE files of 16-bit PCM.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace demo {

struct WavAudio {
  int sampleRate = 0;
  int channels = 0;
  int bitsPerSample = 0;
  std::vector<int16_t> samples;  // interleaved
};

// The whole audio is held in memory: 64 MiB is about 35 minutes at 16 kHz.
constexpr size_t kMaxWavBytes = size_t{64} << 20;

// Reads a RIFF/WAVE file of PCM samples. False with `error` set when the file
// cannot be read, is larger than kMaxWavBytes or is not such a file; the
// format is checked by the caller.
bool readWav(const std::string& path, WavAudio& audio, std::string& error);

}  // namespace demo
