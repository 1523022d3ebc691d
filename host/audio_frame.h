// The host's PCM audio frame. Field order and sizes are the binary contract.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zorvan {
namespace media {
namespace base {

constexpr std::size_t kMaxAudioSamples = 3840;

struct AudioPcmFrame {
  int32_t hostValue1;          // copied, never interpreted
  uint64_t samplesPerChannel;
  int32_t hostValue2;          // copied, never interpreted
  uint64_t channelCount;
  uint32_t bytesPerSample;
  int16_t data[kMaxAudioSamples];
};

static_assert(offsetof(AudioPcmFrame, hostValue1) == 0, "host layout");
static_assert(offsetof(AudioPcmFrame, samplesPerChannel) == 8, "host layout");
static_assert(offsetof(AudioPcmFrame, hostValue2) == 16, "host layout");
static_assert(offsetof(AudioPcmFrame, channelCount) == 24, "host layout");
static_assert(offsetof(AudioPcmFrame, bytesPerSample) == 32, "host layout");
static_assert(offsetof(AudioPcmFrame, data) == 36, "host layout");
static_assert(sizeof(AudioPcmFrame) == 7720, "host layout");

}  // namespace base
}  // namespace media
}  // namespace zorvan
