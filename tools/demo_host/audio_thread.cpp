#include "tools/demo_host/audio_thread.h"

#include <algorithm>
#include <thread>

#include "host/audio_frame.h"

namespace demo {
namespace {

using zorvan::media::base::AudioPcmFrame;
using zorvan::rtc::IAudioFilter;

constexpr std::chrono::milliseconds kPaceStep{5};

// [audio thread] Waits, fast, until the session has drained below the mark,
// the frame's real-time slot has come, or the session is over. Between
// frames, never inside a call into the plug-in. Before the first frame the
// plug-in has not attached this thread, and there is nothing to wait for.
void waitForDrain(const Pacing& pacing, Clock::time_point slot, const Console& console) {
  long long pending = 0;
  while (!console.sessionOver() && Clock::now() < slot &&
         JavaVm::call(pacing.pendingAudioMillis, pending) && pending > kFastAheadMillis) {
    std::this_thread::sleep_for(std::min<Clock::duration>(kPaceStep, slot - Clock::now()));
  }
}

}  // namespace

void streamAudio(IAudioFilter* filter, const WavAudio& audio, const Pacing& pacing, Console& console) {
  const size_t perFrame = static_cast<size_t>(audio.sampleRate / 100);
  static thread_local AudioPcmFrame in;
  static thread_local AudioPcmFrame out;
  const Clock::time_point start = Clock::now();
  for (size_t at = 0, n = 0; at < audio.samples.size(); at += perFrame, ++n) {
    const Clock::time_point slot = start + std::chrono::milliseconds(kFrameMs * n);
    if (!pacing.fast) {
      std::this_thread::sleep_until(slot);
    } else if (pacing.pendingAudioMillis) {
      waitForDrain(pacing, slot, console);
    }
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
