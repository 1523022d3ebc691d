// The direct, JSON-free forms of the six speech commands.
#pragma once

// No virtual destructor: nothing is ever destroyed through this interface.
class HalvexExtensionApi {
 public:
  // [app thread] No defaults, no checks; texts must not be null. None of these
  // takes the delegate's lock, so a caller outside a property call must not
  // overlap them with property calls or frames.
  virtual int init_asr(const char* appkey, const char* secret, const char* host) = 0;
  virtual void start_asr(const char* domain, const char* lang, const char* format,
                         const char* sample, const char* variable, bool punctuation,
                         bool post_proc, const char* acoustic_setting,
                         const char* user_id) = 0;
  virtual int stop_asr_b() = 0;
  virtual int init_eval(const char* host) = 0;
  // p1 mode, p2 display text, p3 app key, p4 audio format, p5 end marker,
  // p6 score coefficient, p7 user ID, p8 ignored by the proxy, p9 language.
  virtual int start_eval(const char* p1, const char* p2, const char* p3,
                         const char* p4, const char* p5, const char* p6,
                         const char* p7, const char* p8, const char* p9) = 0;
  virtual int stop_eval_b() = 0;

 protected:
  ~HalvexExtensionApi() = default;
};
