// Small recording fakes for driving the adapters the way a host does.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "extension/extension_delegate.h"
#include "extension/ref_counted_object.h"
#include "host/media_filters.h"
#include "host/video_frame.h"

namespace fakes {

using zorvan::RefCountedObject;
using zorvan::zorvan_refptr;
using zorvan::rtc::IExtensionVideoFilter;
using zorvan::rtc::IVideoFrame;
using zorvan::rtc::IVideoFrameAllocator;
using zorvan::rtc::VideoFrameData;
using zorvan::rtc::extension::ExtensionConfig;
using zorvan::rtc::extension::ExtensionContext;
using zorvan::rtc::extension::ExtensionDelegate;

// `buf` keeps only the address for comparison. The buffer belongs to the caller and may be gone by
// the time a test looks at the record.
struct PropertyCall {
  std::string op;  // "Set" or "Get"
  std::string key;
  const void* buf;
  size_t size;
};

// Keeps every call in order; answers with what the test set up.
template <class T>
class RecordingDelegate final : public ExtensionDelegate<T> {
 public:
  // `log` outlives the delegate: the destructor records into it.
  explicit RecordingDelegate(std::vector<std::string>* log = nullptr) : log(log) {}
  // `calls` dies with the object, so the destruction can be observed only through the external
  // log.
  ~RecordingDelegate() override { note("~delegate"); }

  void OnCreate(ExtensionContext* c) override {
    note("OnCreate");
    // `this->` is required because the member comes from a base class that depends on T.
    this->context = c;
    createdWith = c;
  }
  void OnDestroy() override { note("OnDestroy"); }
  void OnStart() override { note("OnStart"); }
  void OnStop() override { note("OnStop"); }
  void SetEnabled(bool e) override {
    note(e ? "SetEnabled(true)" : "SetEnabled(false)");
    enabled = e;
  }
  bool IsEnabled() const override { return enabled; }
  int SetProperty(const char* key, const void* buf, size_t size) override {
    note("SetProperty");
    // Building a std::string from a null pointer is undefined, so a null key is recorded as a
    // visible marker.
    properties.push_back({"Set", key != nullptr ? key : "<null>", buf, size});
    return status;
  }
  int GetProperty(const char* key, void* buf, size_t size) override {
    note("GetProperty");
    properties.push_back({"Get", key != nullptr ? key : "<null>", buf, size});
    return status;
  }
  bool ProcessFrame(T& frame) override {
    note("ProcessFrame");
    frames.push_back(&frame);
    // A `process` function set by the test takes precedence over `processResult`. The frame is
    // recorded by address beforehand, even if it is then refused.
    return process ? process(frame) : processResult;
  }
  void GetExtensionConfig(ExtensionConfig& config) override {
    // The copy is taken before `fillConfig` runs, so it shows what the caller passed in. This call
    // is not noted in `calls`.
    configsSeen.push_back(config);
    if (fillConfig) fillConfig(config);
  }

  // Set up by the test.
  bool enabled = false;
  int status = 0;
  bool processResult = true;
  std::function<bool(T&)> process;
  std::function<void(ExtensionConfig&)> fillConfig;

  // Recorded.
  std::vector<std::string> calls;
  ExtensionContext* createdWith = nullptr;
  std::vector<PropertyCall> properties;
  std::vector<T*> frames;
  std::vector<ExtensionConfig> configsSeen;

 private:
  // Each event goes to the delegate's own list and, if there is one, to the shared log, where its
  // order relative to other objects can be checked.
  void note(const char* what) {
    calls.push_back(what);
    if (log != nullptr) log->push_back(what);
  }
  std::vector<std::string>* log;
};

// A host frame that describes itself with a recognisable width.
class FakeVideoFrameImpl : public IVideoFrame {
 public:
  explicit FakeVideoFrameImpl(int id) : id(id) {}
  int fillVideoFrameData(VideoFrameData& data) const override {
    // Mutable, so that the const method can count how often the frame was asked to describe
    // itself.
    ++fills;
    // Frame 7 describes itself as 7 x 8, which lets a test identify it from the data alone.
    data.width = id;
    data.height = id + 1;
    return 0;
  }
  int type() const override { return 0; }
  int width() const override { return id; }
  int height() const override { return id + 1; }

  const int id;
  mutable int fills = 0;
};
using FakeVideoFrame = RefCountedObject<FakeVideoFrameImpl>;

inline zorvan_refptr<FakeVideoFrame> makeFrame(int id) {
  return zorvan_refptr<FakeVideoFrame>(new FakeVideoFrame(id));
}

class FakeAllocatorImpl : public IVideoFrameAllocator {
 public:
  struct Request {
    VideoFrameData data;
    const uint8_t* extra;
    int32_t extraSize;
  };
  zorvan_refptr<IVideoFrame> createVideoFrame(const VideoFrameData& data,
                                              const uint8_t* extra,
                                              int32_t extraSize) override {
    // Recorded before the failure check, so refused requests count too. `data` is copied, but
    // `extra` stays the caller's pointer.
    requests.push_back({data, extra, extraSize});
    if (failing) return nullptr;
    // The first request yields width 1001. If it was refused, the second still yields 1002.
    made = makeFrame(1000 + static_cast<int>(requests.size()));
    return made;
  }

  bool failing = false;
  std::vector<Request> requests;
  zorvan_refptr<FakeVideoFrame> made;  // the last frame made
};
using FakeAllocator = RefCountedObject<FakeAllocatorImpl>;

class FakeControlImpl : public IExtensionVideoFilter::Control {
 public:
  explicit FakeControlImpl(std::vector<std::string>* log = nullptr) : log(log) {}
  ~FakeControlImpl() override {
    if (log != nullptr) log->push_back("~control");
  }
  int deliverVideoFrame(zorvan_refptr<IVideoFrame> frame) override {
    // The stored handle keeps the delivered frame available for as long as the control lives.
    delivered.push_back(frame);
    return 0;
  }
  zorvan_refptr<IVideoFrameAllocator> frameAllocator() override {
    ++allocatorRequests;
    return allocator;
  }

  zorvan_refptr<IVideoFrameAllocator> allocator{new FakeAllocator};
  std::vector<zorvan_refptr<IVideoFrame>> delivered;
  int allocatorRequests = 0;

 private:
  std::vector<std::string>* log;
};
using FakeControl = RefCountedObject<FakeControlImpl>;

// The allocator a fake control hands out, with its recording side.
inline FakeAllocator* allocatorOf(FakeControl& control) {
  // The cast holds only while `allocator` is a FakeAllocator, as it is by default; a test that
  // puts another kind there must not call this.
  return static_cast<FakeAllocator*>(control.allocator.get());
}

}  // namespace fakes
