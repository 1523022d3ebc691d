// The two speech service proxies. The interfaces have no virtual destructor:
// their owner destroys them as their concrete types.
#pragma once

namespace zorvan {
namespace rtc {
namespace extension {

class HalvexAsrWebSocket {
 public:
  // [app thread]
  virtual void init(const char* appkey, const char* secret, const char* host) = 0;
  virtual void start(const char* domain, const char* lang, const char* format,
                     const char* sample, const char* variable, bool punctuation,
                     bool post_proc, const char* acoustic_setting,
                     const char* user_id) = 0;
  virtual void stop() = 0;
  // [audio thread] `offset` is ignored; `length` is in bytes.
  virtual void send(short* data, int offset, int length) = 0;

 protected:
  ~HalvexAsrWebSocket() = default;
};

class HalvexEvalWebSocket {
 public:
  // [app thread]
  virtual void init(const char* host) = 0;
  // p1 mode, p2 display text, p3 app key, p4 audio format, p5 end marker,
  // p6 score coefficient, p7 user ID, p8 ignored, p9 language.
  virtual void start(const char* p1, const char* p2, const char* p3,
                     const char* p4, const char* p5, const char* p6,
                     const char* p7, const char* p8, const char* p9) = 0;
  virtual void stop() = 0;
  // [audio thread]
  virtual void send(short* data, int offset, int length) = 0;

 protected:
  ~HalvexEvalWebSocket() = default;
};

// Each operation is one static call of the Java helper on the calling thread.
class HalvexAsrWebSocketAndroid final : public HalvexAsrWebSocket {
 public:
  HalvexAsrWebSocketAndroid() = default;
  ~HalvexAsrWebSocketAndroid() = default;

  void init(const char* appkey, const char* secret, const char* host) override;
  void start(const char* domain, const char* lang, const char* format,
             const char* sample, const char* variable, bool punctuation,
             bool post_proc, const char* acoustic_setting,
             const char* user_id) override;
  void stop() override;
  void send(short* data, int offset, int length) override;
};

class HalvexEvalWebSocketAndroid final : public HalvexEvalWebSocket {
 public:
  HalvexEvalWebSocketAndroid() = default;
  ~HalvexEvalWebSocketAndroid() = default;

  void init(const char* host) override;
  void start(const char* p1, const char* p2, const char* p3, const char* p4,
             const char* p5, const char* p6, const char* p7, const char* p8,
             const char* p9) override;
  void stop() override;
  void send(short* data, int offset, int length) override;
};

}  // namespace extension
}  // namespace rtc
}  // namespace zorvan
