#include "extension/extension_audio_filter.h"

#include <cstring>

#include "extension/audio_frame_extent.h"

namespace zorvan {
namespace rtc {
namespace extension {

ExtensionAudioFilter::ExtensionAudioFilter(const char* name)
    : IExtension<AudioPcmFrame>(name) {}

ExtensionAudioFilter::~ExtensionAudioFilter() = default;

const char* ExtensionAudioFilter::getName() const {
  return IExtension<AudioPcmFrame>::getName();
}

bool ExtensionAudioFilter::adaptAudioFrame(const AudioPcmFrame& in,
                                           AudioPcmFrame& out) {
  if (&out != &in) {
    // The header goes across as it is, even when the copy below is capped.
    out.hostValue1 = in.hostValue1;
    out.samplesPerChannel = in.samplesPerChannel;
    out.hostValue2 = in.hostValue2;
    out.channelCount = in.channelCount;
    out.bytesPerSample = in.bytesPerSample;
    // memmove, not memcpy: with the size's bound in sight GCC expands a
    // memcpy into an inline `rep movs`, which costs more than the whole
    // frame path should for frames of a few hundred bytes. The C library's
    // copy is the same one either way.
    std::memmove(out.data, in.data, copiedSamples(in) * sizeof(int16_t));
  }
  // The member rather than the virtual GetDelegate, so a frame costs one
  // indirect call: the delegate's ProcessFrame. With no delegate attached
  // nothing processes the frame and the host hears false.
  ExtensionDelegate<AudioPcmFrame>* d = delegate.get();
  return d != nullptr && d->ProcessFrame(out);
}

void ExtensionAudioFilter::setEnabled(bool enable) {
  if (ExtensionDelegate<AudioPcmFrame>* d = GetDelegate()) d->SetEnabled(enable);
}

bool ExtensionAudioFilter::isEnabled() const {
  ExtensionDelegate<AudioPcmFrame>* d = GetDelegate();
  return d != nullptr && d->IsEnabled();
}

int ExtensionAudioFilter::setProperty(const char* key, const void* buf, int buf_size) {
  return forwardProperty(GetDelegate(), &ExtensionDelegate<AudioPcmFrame>::SetProperty, key,
                         buf, buf_size);
}

int ExtensionAudioFilter::getProperty(const char* key, void* buf, int buf_size) const {
  return forwardProperty(GetDelegate(), &ExtensionDelegate<AudioPcmFrame>::GetProperty, key,
                         buf, buf_size);
}

int ExtensionAudioFilter::getPreferredSampleRate() {
  ExtensionConfig config{};
  if (ExtensionDelegate<AudioPcmFrame>* d = GetDelegate()) d->GetExtensionConfig(config);
  return config.sampleRate;
}

}  // namespace extension
}  // namespace rtc
}  // namespace zorvan
