#include "tools/demo_host/audio_thread.h"

#include <algorithm>
#include <thread>

#include "host/audio_frame.h"

namespace demo {

using zorvan::media::base::AudioPcmFrame;
using zorvan::rtc::IAudioFilter;

// [audio thread] The host's audio thread: 10 ms frames through the filter,
// until the audio is over or the session has ended.
void streamAudio(IAudioFilter* filter, const WavAudio& audio, bool fast, Console& console) {
  const size_t perFrame = static_cast<size_t>(audio.sampleRate / 100);
  static thread_local AudioPcmFrame in;
  static thread_local AudioPcmFrame out;
  const Clock::time_point start = Clock::now();
  for (size_t at = 0, n = 0; at < audio.samples.size(); at += perFrame, ++n) {
    if (!fast) std::this_thread::sleep_until(start + std::chrono::milliseconds(kFrameMs * n));
    if (console.sessionOver()) break;
    const size_t count = std::min(perFrame, audio.samples.size() - at);
    std::fill(std::copy_n(audio.samples.begin() + static_cast<long>(at), count, in.data),
              in.data + perFrame, int16_t{0});  // the last frame is padded with silence
    in.samplesPerChannel = perFrame;
    in.channelCount = 1;
    in.bytesPerSample = 2;
    console.framePushed(timedCall([&] { filter->adaptAudioFrame(in, out); }));
  }
  console.audioEnded();
  // A thread the plug-in attached to the VM is detached by it when it exits.
}

}  // namespace demo
