// The adapter the host receives as an IAudioFilter.
#pragma once

#include "extension/extension.h"
#include "host/audio_frame.h"
#include "host/media_filters.h"

namespace zorvan {
namespace rtc {
namespace extension {

using media::base::AudioPcmFrame;

class ExtensionAudioFilter : public IExtension<AudioPcmFrame>, public IAudioFilter {
 public:
  explicit ExtensionAudioFilter(const char* name);

  // [any thread] One body for IExtension's and the host's getName.
  const char* getName() const override;

  // Declared in the adapter's own slot order.
  // [audio thread] Copies at most kMaxAudioSamples samples, then hands `out`
  // to the delegate.
  bool adaptAudioFrame(const AudioPcmFrame& in, AudioPcmFrame& out) override;
  // [any thread]
  void setEnabled(bool enable) override;
  // [any thread]
  bool isEnabled() const override;
  // [app thread]
  int setProperty(const char* key, const void* buf, int buf_size) override;
  // [app thread]
  int getProperty(const char* key, void* buf, int buf_size) const override;
  // [any thread]
  int getPreferredSampleRate() override;

 protected:
  ~ExtensionAudioFilter() override;
};

}  // namespace extension
}  // namespace rtc
}  // namespace zorvan
