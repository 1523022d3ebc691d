// What the benchmarks feed the speech filter: frame shapes, property values,
// and the filter itself, opened the way a host opens it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "host/audio_frame.h"
#include "host/media_filters.h"
#include "host/ref_count.h"

namespace halvex_bench {

using zorvan::media::base::AudioPcmFrame;

struct FrameShape {
  const char* name;
  uint64_t samplesPerChannel;
  uint64_t channelCount;

  size_t samples() const { return static_cast<size_t>(samplesPerChannel * channelCount); }
  size_t bytes() const { return samples() * sizeof(int16_t); }
};

// 20 ms at 8 kHz mono (160 samples) and at 16 kHz mono (320), 10 ms at
// 48 kHz stereo (960) and 20 ms at 48 kHz stereo (1920).
const std::vector<FrameShape>& frameShapes();

// A heap frame (7720 bytes is too much for some audio thread stacks) with
// the shape's header and a non-zero pattern in its samples.
std::unique_ptr<AudioPcmFrame> makeFrame(const FrameShape& shape);

struct PropertyCase {
  std::string key;      // one of the six commands
  std::string typical;  // what an app sends
  std::string large;    // the same command with a 64 KiB value
};

// The six commands, in the order an app uses them.
const std::vector<PropertyCase>& propertyCases();

// One command's benchmark: setProperty(key, value) in a loop.
using CommandBenchmark = void (*)(benchmark::State& state, const std::string& key,
                                  const std::string& value);

// Registers `run` for every command, with its typical and its 64 KiB value,
// as "<prefix>/<key>/typical" and "<prefix>/<key>/64KiB"; the names, in order.
std::vector<std::string> registerCommands(const std::string& prefix, CommandBenchmark run);

// The value that puts a filter into recognition streaming.
extern const char kStartAsrValue[];

// The host's steps: run the "Halvex" factory registered at load, hand the
// provider the control, enumerate, create "ASR_EVAL". Null if the plug-in
// has not registered itself.
zorvan::zorvan_refptr<zorvan::rtc::IAudioFilter> openSpeechFilter();

// setProperty with a std::string value, its size without the NUL.
int setProperty(zorvan::rtc::IAudioFilter& filter, const std::string& key,
                const std::string& value);

}  // namespace halvex_bench
