// The shipped Java layer, called from native code the way the plug-in calls
// its helper, but directly: the plug-in in this process is bound to the
// benchmarks' no-op helper of the same name. The layer's events come back
// to a native of the benchmark's own, which counts them.
#pragma once

#include <jni.h>

#include <cstdint>
#include <string>

#include "host/media_filters.h"
#include "host/ref_count.h"

namespace halvex_bench {

// What the layer has reported so far, over every session.
struct LayerEvents {
  int64_t results = 0;  // "asr_result": the service's answers
  int64_t errors = 0;
  int64_t closed = 0;   // "asr_closed"
  std::string lastError;
  std::string lastClosed;
};

// When the service's answers came, on the steady clock in ns (0: none yet),
// since the last resetAnswerTimes.
struct AnswerTimes {
  int64_t firstPartialNs = 0;
  int64_t lastFinalNs = 0;
  int64_t closedNs = 0;
  int64_t partials = 0;
  int64_t finals = 0;
};

class ShippedLayer {
 public:
  // [VM thread] Loads the layer from `classPath` in a class loader of its
  // own and initialises it. False with `error` set when it is missing or
  // lacks one of the calls the benchmarks make.
  bool load(JNIEnv* env, const std::string& classPath, std::string& error);

  // [VM thread] Loads the plug-in at `libraryPath` (a copy of the shipped
  // one, so that it is a library of its own beside the one bound to the
  // no-op helper) from the layer's class loader: it binds the shipped layer.
  // After load. False with `error` set when the VM refuses it.
  bool loadPlugin(JNIEnv* env, const std::string& libraryPath, std::string& error);

  // [VM thread] The helper's static methods that stay the same whatever the
  // layer does inside. Every call returns with no exception pending.
  void initAsr(JNIEnv* env, const std::string& appkey, const std::string& secret,
               const std::string& endpoint);
  // With the recognition defaults the plug-in applies to "start_asr" "{}".
  void startAsr(JNIEnv* env);
  void cancelSessions(JNIEnv* env, const char* reason);
  jlong pendingAudioMillis(JNIEnv* env);
  // The members every later session's options get (the phrases the offline
  // service decodes with); false when the layer has no such call.
  bool setSessionExtras(JNIEnv* env, const std::string& objectJson);
  // HalvexHelper.networkChanged(): the open sessions move to new
  // connections; false when the layer has no such call.
  bool networkChanged(JNIEnv* env);
  // The layer's settings for later sessions (HalvexHelper.setLayerSettings);
  // false when the layer has no such call or refused them.
  bool setLayerSettings(JNIEnv* env, const std::string& objectJson);

  jclass helperClass() const { return helper; }
  jmethodID sendAsrAudioFrame() const { return sendAsr; }

  // [any thread] A snapshot of the events so far.
  static LayerEvents events();
  // [any thread] The service answers so far; no lock, no allocation, so it
  // may sit between measured calls.
  static int64_t results();
  static void resetAnswerTimes();
  static AnswerTimes answerTimes();

 private:
  jclass helper = nullptr;  // global reference
  jmethodID initAsrMethod = nullptr;
  jmethodID startAsrMethod = nullptr;
  jmethodID cancelMethod = nullptr;
  jmethodID pendingMethod = nullptr;
  jmethodID sendAsr = nullptr;
  jmethodID extrasMethod = nullptr;  // null when the layer has none
  jmethodID movedMethod = nullptr;  // networkChanged; null when the layer has none
  jmethodID settingsMethod = nullptr;  // null when the layer has none
};

// [VM thread] The speech filter of a copy of the plug-in loaded from the
// layer's class loader (ShippedLayer::loadPlugin), opened as a host opens
// it: its commands and frames reach the shipped layer. Made once, after
// `layer` is loaded; null with `error` set when it cannot be.
zorvan::zorvan_refptr<zorvan::rtc::IAudioFilter> shippedPluginFilter(JNIEnv* env,
                                                                   ShippedLayer& layer,
                                                                   std::string& error);

// [VM thread] As an app loads it: a copy of the plug-in loaded from a new
// class loader of the shipped layer's jars (`classPath`) before any class of
// the layer is, so that the plug-in's load initialises the layer; its speech
// filter, opened as a host opens it. `loadNs` is the time the load took.
// Once per process; null with `error` set when it cannot be.
zorvan::zorvan_refptr<zorvan::rtc::IAudioFilter> loadShippedPluginFirst(
    JNIEnv* env, const std::string& classPath, int64_t& loadNs, std::string& error);

// [VM thread] Java heap bytes the calling thread has allocated so far; -1
// when the VM does not count them.
jlong javaHeapAllocated(JNIEnv* env);

}  // namespace halvex_bench
