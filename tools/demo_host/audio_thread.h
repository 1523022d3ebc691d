// The host's audio thread: the WAV as 10 ms frames through the filter.
#pragma once

#include "host/media_filters.h"
#include "tools/demo_host/console.h"
#include "tools/demo_host/java_vm.h"
#include "tools/demo_host/wav_file.h"

namespace demo {

// With --fast, frames wait while the session holds more than this much audio
// not yet sent: far below the Java layer's own bound (30 s by default), so a
// healthy session never meets it.
constexpr long long kFastAheadMillis = 2000;

// How the frames are paced.
struct Pacing {
  bool fast = false;
  // With `fast`: the Java layer's HalvexHelper.pendingAudioMillis(), or
  // none (a layer without it), when frames go as fast as the filter takes
  // them.
  JavaVm::StaticLongMethod pendingAudioMillis;
};

// [audio thread] The host's audio thread: 10 ms frames through the filter,
// until the audio is over or the session has ended. In real time, one frame
// every 10 ms. Fast, as fast as the session drains: while more than
// kFastAheadMillis wait to be sent, the next frame waits a few ms, but never
// past its real-time slot, so a stalled session still meets the layer's own
// bound.
void streamAudio(zorvan::rtc::IAudioFilter* filter, const WavAudio& audio, const Pacing& pacing,
                 Console& console);

}  // namespace demo
