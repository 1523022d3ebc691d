// The host's audio thread: the WAV as 10 ms frames through the filter.
#pragma once

#include "host/media_filters.h"
#include "tools/demo_host/console.h"
#include "tools/demo_host/wav_file.h"

namespace demo {

// [audio thread] The host's audio thread: 10 ms frames through the filter,
// until the audio is over or the session has ended.
void streamAudio(zorvan::rtc::IAudioFilter* filter, const WavAudio& audio, bool fast, Console& console);

}  // namespace demo
