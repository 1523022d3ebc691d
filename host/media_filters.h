// Host interfaces that an extension implements: audio filter, video filter,
// video sink. The order of the virtual operations is the binary contract.
//
// Every entry point, here and in the other headers, is labelled with the
// thread it is called on:
//   [audio thread]  the host's audio path, once per frame;
//   [video thread]  the host's video path, once per frame;
//   [app thread]    the application's calls through the host: properties,
//                   provider calls, start and stop;
//   [any thread]    any thread, also while the others run;
//   [load/unload]   the thread that loads or unloads the library;
//   [none]          no caller: the operation only keeps its slot.
// Where the caller also promises a state (the host, or for the speech
// commands the delegate), it follows the thread:
//   [... & !streaming]  never while a frame is on its way in, so the frame
//                       path may read what the call writes without a lock;
//   [... & creating]    while the extension is being made, before the host
//                       holds it, so nothing else can reach it yet;
//   [... & locked]      with the delegate's lock held by the calling thread.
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
  // [audio thread] `out` may be `in` itself.
  virtual bool adaptAudioFrame(const media::base::AudioPcmFrame& in,
                               media::base::AudioPcmFrame& out) = 0;
  // [any thread]
  virtual int getPreferredSampleRate() = 0;
  // [any thread]
  virtual int getPreferredChannelNumbers() { return 0; }

 protected:
  ~IAudioFilterBase() override = default;
};

class IAudioFilter : public IAudioFilterBase {
 public:
  // [any thread]
  virtual void setEnabled(bool enable) = 0;
  // [any thread]
  virtual bool isEnabled() const = 0;
  // [app thread]
  virtual int setProperty(const char* key, const void* buf, int buf_size) = 0;
  // [app thread]
  virtual int getProperty(const char* key, void* buf, int buf_size) const = 0;
  // [any thread]
  virtual const char* getName() const = 0;

 protected:
  ~IAudioFilter() override = default;
};

class IVideoFilterBase : public RefCountInterface {
 public:
  // [video thread]
  virtual bool adaptVideoFrame(const media::base::VideoFrame& /*capturedFrame*/,
                               media::base::VideoFrame& /*adaptedFrame*/) {
    return true;
  }

 protected:
  ~IVideoFilterBase() override = default;
};

class IVideoFilter : public IVideoFilterBase {
 public:
  // [any thread]
  virtual void setEnabled(bool enable) = 0;
  // [any thread]
  virtual bool isEnabled() = 0;
  // [app thread]
  virtual int setProperty(const char* key, const void* buf, size_t buf_size) = 0;
  // [app thread]
  virtual int getProperty(const char* key, void* buf, size_t buf_size) = 0;
  // [any thread]
  virtual bool onDataStreamWillStart() = 0;
  // [any thread]
  virtual void onDataStreamWillStop() = 0;
  // [any thread]
  virtual bool isExternal() { return true; }
  // [any thread]
  virtual bool isExtensionFilter() { return true; }

 protected:
  ~IVideoFilter() override = default;
};

class IExtensionVideoFilter : public IVideoFilter {
 public:
  // Fixed 32-bit, so a mode the host or a delegate names beyond these two is
  // still a valid value (and is answered as "not this mode" by both frame
  // calls).
  enum ProcessMode : int32_t {
    kSync = 0,   // synchronous mode: adaptVideoFrame
    kAsync = 1,  // asynchronous mode: pendVideoFrame, result through Control
  };

  // The host's handle given to start(): where asynchronous results go.
  class Control : public RefCountInterface {
   public:
    // [video thread] Called by the filter from pendVideoFrame.
    virtual int deliverVideoFrame(zorvan_refptr<IVideoFrame> frame) = 0;
    // [video thread] Called by the filter from either frame call.
    virtual zorvan_refptr<IVideoFrameAllocator> frameAllocator() = 0;

   protected:
    ~Control() override = default;
  };

  using IVideoFilterBase::adaptVideoFrame;

  // [any thread]
  virtual void getProcessMode(ProcessMode& mode, bool& independent_thread) = 0;
  // [app thread & !streaming] The frame calls read the handle that start
  // replaces.
  virtual int start(zorvan_refptr<Control> control) = 0;
  // [app thread & !streaming]
  virtual int stop() = 0;
  // [any thread]
  virtual void getVideoFormatWanted(VideoFrameData::Type& type,
                                    RawPixelBuffer::Format& format) = 0;
  // [video thread] The asynchronous mode (kAsync).
  virtual int pendVideoFrame(zorvan_refptr<IVideoFrame> frame) = 0;
  // [video thread] The synchronous mode (kSync).
  virtual int adaptVideoFrame(zorvan_refptr<IVideoFrame> in,
                              zorvan_refptr<IVideoFrame>& out) = 0;
  // [any thread]
  virtual bool getRotationApplied() = 0;

 protected:
  ~IExtensionVideoFilter() override = default;
};

class IVideoSinkBase : public RefCountInterface {
 public:
  // [app thread]
  virtual int setProperty(const char* key, const void* buf, int buf_size) = 0;
  // [app thread]
  virtual int getProperty(const char* key, void* buf, int buf_size) = 0;
  // [video thread]
  virtual int onFrame(const media::base::VideoFrame& frame) = 0;
  // [any thread]
  virtual bool isExternalSink() { return true; }
  // [any thread]
  virtual bool onDataStreamWillStart() = 0;
  // [any thread]
  virtual void onDataStreamWillStop() = 0;
  // [any thread]
  virtual bool applyMirror() { return false; }
  // [any thread]
  virtual bool applyRotation() { return false; }

 protected:
  ~IVideoSinkBase() override = default;
};

}  // namespace rtc
}  // namespace zorvan
