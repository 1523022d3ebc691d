// The host's video records and the reference-counted frame objects that a
// video filter touches on its frame path.
#pragma once

#include <cstdint>

#include "host/ref_count.h"

namespace zorvan {
namespace media {
namespace base {

// A planar frame as the host hands it to a video sink.
struct VideoFrame {
  int32_t type = 0;
  int32_t width = 0;
  int32_t height = 0;
  int32_t yStride = 0;
  int32_t uStride = 0;
  int32_t vStride = 0;
  uint8_t* yBuffer = nullptr;
  uint8_t* uBuffer = nullptr;
  uint8_t* vBuffer = nullptr;
  int32_t rotation = 0;
  int64_t renderTimeMs = 0;
};

}  // namespace base
}  // namespace media

namespace rtc {

struct RawPixelBuffer {
  // Fixed 32-bit: the host has formats beyond those named here.
  enum Format : int32_t {
    kUnknown = 0,
    kI420 = 1,
    kI422 = 2,
    kNV21 = 3,
    kNV12 = 4,
    kRGBA = 5,
    kARGB = 6,
    kBGRA = 7,
  };
  Format format = kUnknown;
  uint8_t* data = nullptr;
  int32_t size = 0;
};

// The host's description of one video frame.
struct VideoFrameData {
  // Fixed 32-bit: the host has types beyond those named here.
  enum Type : int32_t {
    kRawPixels = 0,
    kTexture = 1,
  };
  Type type = kRawPixels;
  RawPixelBuffer pixels;
  int32_t width = 0;
  int32_t height = 0;
  int32_t rotation = 0;
  int64_t timestampUs = 0;
};

class IVideoFrame : public RefCountInterface {
 public:
  // [video thread] The only one the filter asks, from either frame call.
  virtual int fillVideoFrameData(VideoFrameData& data) const = 0;
  // [video thread]
  virtual int type() const = 0;
  // [video thread]
  virtual int width() const = 0;
  // [video thread]
  virtual int height() const = 0;

 protected:
  ~IVideoFrame() override = default;
};

class IVideoFrameAllocator : public RefCountInterface {
 public:
  // [video thread] The two trailing arguments carry host-private extras;
  // extensions pass null and 0.
  virtual zorvan_refptr<IVideoFrame> createVideoFrame(
      const VideoFrameData& data, const uint8_t* extra, int32_t extraSize) = 0;

 protected:
  ~IVideoFrameAllocator() override = default;
};

}  // namespace rtc
}  // namespace zorvan
