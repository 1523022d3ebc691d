// The direct, JSON-free forms of the six speech commands.
#pragma once

// No virtual destructor: nothing is ever destroyed through this interface.
class HalvexExtensionApi {
 public:
  // No defaults, no checks; texts must not be null. None of these takes the
  // delegate's lock, so a caller outside a property call must not overlap
  // them with property calls or frames. The two stops keep their handlers'
  // `_b`: with no JSON to read, each is its property's handler as well
  // (halvex_extension_delegate.h).
  // [app thread]
  virtual int init_asr(const char* appkey, const char* secret, const char* host) = 0;
  // [app thread]
  virtual void start_asr(const char* domain, const char* lang, const char* format,
                         const char* sample, const char* variable, bool punctuation,
                         bool post_proc, const char* acoustic_setting,
                         const char* user_id) = 0;
  // [app thread]
  virtual int stop_asr_b() = 0;
  // [app thread]
  virtual int init_eval(const char* host) = 0;
  // [app thread] `unused` is passed on to the proxy, which drops it.
  virtual int start_eval(const char* mode, const char* displayText, const char* appkey,
                         const char* audioFormat, const char* eof,
                         const char* scoreCoefficient, const char* userID,
                         const char* unused, const char* language) = 0;
  // [app thread]
  virtual int stop_eval_b() = 0;

 protected:
  ~HalvexExtensionApi() = default;
};
