// Host interfaces that an extension implements: audio filter, video filter,
// video sink. The order of the virtual operations is the binary contract.
#pragma once

#include <cstddef>
#include <cstdint>

#include "host/audio_frame.h"
#include "host/ref_count.h"
#include "host/video_frame.h"

namespace zorvan {
namespace rtc {

class IAudioFilterBase : public RefCountInterface {
 public:
  virtual bool adaptAudioFrame(const media::base::AudioPcmFrame& in,
                               media::base::AudioPcmFrame& out) = 0;
  virtual int getPreferredSampleRate() = 0;
  virtual int getPreferredChannelNumbers() { return 0; }

 protected:
  ~IAudioFilterBase() override = default;
};

class IAudioFilter : public IAudioFilterBase {
 public:
  virtual void setEnabled(bool enable) = 0;
  virtual bool isEnabled() const = 0;
  virtual int setProperty(const char* key, const void* buf, int buf_size) = 0;
  virtual int getProperty(const char* key, void* buf, int buf_size) const = 0;
  virtual const char* getName() const = 0;

 protected:
  ~IAudioFilter() override = default;
};

class IVideoFilterBase : public RefCountInterface {
 public:
  virtual bool adaptVideoFrame(const media::base::VideoFrame& /*capturedFrame*/,
                               media::base::VideoFrame& /*adaptedFrame*/) {
    return true;
  }

 protected:
  ~IVideoFilterBase() override = default;
};

class IVideoFilter : public IVideoFilterBase {
 public:
  virtual void setEnabled(bool enable) = 0;
  virtual bool isEnabled() = 0;
  virtual int setProperty(const char* key, const void* buf, size_t buf_size) = 0;
  virtual int getProperty(const char* key, void* buf, size_t buf_size) = 0;
  virtual bool onDataStreamWillStart() = 0;
  virtual void onDataStreamWillStop() = 0;
  virtual bool isExternal() { return true; }
  virtual bool isExtensionFilter() { return true; }

 protected:
  ~IVideoFilter() override = default;
};

class IExtensionVideoFilter : public IVideoFilter {
 public:
  // Fixed 32-bit, so a mode the host or a delegate names beyond these two is
  // still a valid value (and is answered as "not this road").
  enum ProcessMode : int32_t {
    kSync = 0,   // adaptVideoFrame
    kAsync = 1,  // pendVideoFrame, result through Control
  };

  // The host's handle given to start(): where asynchronous results go.
  class Control : public RefCountInterface {
   public:
    virtual int deliverVideoFrame(zorvan_refptr<IVideoFrame> frame) = 0;
    virtual zorvan_refptr<IVideoFrameAllocator> frameAllocator() = 0;

   protected:
    ~Control() override = default;
  };

  using IVideoFilterBase::adaptVideoFrame;

  virtual void getProcessMode(ProcessMode& mode, bool& independent_thread) = 0;
  virtual int start(zorvan_refptr<Control> control) = 0;
  virtual int stop() = 0;
  virtual void getVideoFormatWanted(VideoFrameData::Type& type,
                                    RawPixelBuffer::Format& format) = 0;
  virtual int pendVideoFrame(zorvan_refptr<IVideoFrame> frame) = 0;
  virtual int adaptVideoFrame(zorvan_refptr<IVideoFrame> in,
                              zorvan_refptr<IVideoFrame>& out) = 0;
  virtual bool getRotationApplied() = 0;

 protected:
  ~IExtensionVideoFilter() override = default;
};

class IVideoSinkBase : public RefCountInterface {
 public:
  virtual int setProperty(const char* key, const void* buf, int buf_size) = 0;
  virtual int getProperty(const char* key, void* buf, int buf_size) = 0;
  virtual int onFrame(const media::base::VideoFrame& frame) = 0;
  virtual bool isExternalSink() { return true; }
  virtual bool onDataStreamWillStart() = 0;
  virtual void onDataStreamWillStop() = 0;
  virtual bool applyMirror() { return false; }
  virtual bool applyRotation() { return false; }

 protected:
  ~IVideoSinkBase() override = default;
};

}  // namespace rtc
}  // namespace zorvan
