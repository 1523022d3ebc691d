// A Java VM inside the benchmark process, with the benchmarks' Java helper
// on its class path and the plug-in loaded into it from Java.
#pragma once

#include <jni.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace halvex_bench {

class JvmHost {
 public:
  // Creates the VM on the calling thread, which stays attached, and loads
  // the plug-in. False with `error` set when either fails. `checkJni` adds
  // -Xcheck:jni, for smoke runs: it slows every JNI call. `extraOptions`
  // go to the VM after the benchmarks' own.
  bool start(bool checkJni, std::string& error, const std::vector<std::string>& extraOptions = {});

  // The environment of the thread that called start.
  JNIEnv* env() const { return startingEnv; }
  jclass helperClass() const { return helper; }
  jmethodID sendAsrAudioFrame() const { return sendAsr; }

  // How long the helper's init, start and stop sleep.
  void setCommandSleepMillis(jlong millis);
  // Calls that reached the helper so far.
  jlong frames();
  jlong commands();

  // When the plug-in's load from Java (System.load) returned, and how long it took.
  std::chrono::steady_clock::time_point pluginLoadedAt() const { return loadedAt; }
  int64_t pluginLoadNs() const { return loadNs; }

 private:
  JavaVM* vm = nullptr;
  JNIEnv* startingEnv = nullptr;
  jclass helper = nullptr;  // global reference
  jmethodID sendAsr = nullptr;
  jfieldID sleepField = nullptr;
  jfieldID framesField = nullptr;
  jfieldID commandsField = nullptr;
  std::chrono::steady_clock::time_point loadedAt;
  int64_t loadNs = 0;
};

}  // namespace halvex_bench
