// How much of an audio frame is the frame's own audio: the one rule the
// adapter (what it copies into the host's output frame) and the delegate
// (what it hands Java) both follow. The header is the host's word and goes
// across unchanged, so it may claim more than the sample array holds,
// overflow 64 bits or not fit an int.
#pragma once

#include <algorithm>
#include <cstdint>

#include "host/audio_frame.h"

namespace zorvan {
namespace rtc {
namespace extension {

// [audio thread] The 16-bit samples the header counts, capped at the sample
// array: what the adapter copies. Capping each factor first keeps the
// product from overflowing; a capped factor still leaves a product at or
// above the cap.
inline uint64_t copiedSamples(const media::base::AudioPcmFrame& frame) {
  constexpr uint64_t kCap = media::base::kMaxAudioSamples;
  return std::min(std::min<uint64_t>(frame.samplesPerChannel, kCap) *
                      std::min<uint64_t>(frame.channelCount, kCap),
                  kCap);
}

// [audio thread] The bytes the header claims, capped at the bytes of the
// samples the adapter copied: what Java is given. With bytesPerSample above
// 2 the header claims bytes the copy never wrote, so Java must see only
// samples of this frame, never what the host's output frame held before.
inline int sentBytes(const media::base::AudioPcmFrame& frame) {
  constexpr uint64_t kCap = sizeof(frame.data);
  // Each factor at most kCap: the product stays far below 2^64.
  const uint64_t claimed = std::min<uint64_t>(frame.samplesPerChannel, kCap) *
                           std::min<uint64_t>(frame.channelCount, kCap) *
                           std::min<uint64_t>(frame.bytesPerSample, kCap);
  const uint64_t copied = copiedSamples(frame) * sizeof(frame.data[0]);
  return static_cast<int>(std::min(claimed, copied));
}

}  // namespace extension
}  // namespace rtc
}  // namespace zorvan
