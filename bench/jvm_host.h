// A Java VM inside the benchmark process, with the benchmarks' Java helper
// on its class path and the plug-in loaded into it from Java.
#pragma once

#include <jni.h>

#include <string>

namespace halvex_bench {

class JvmHost {
 public:
  // Creates the VM on the calling thread, which stays attached, and loads
  // the plug-in. False with `error` set when either fails. `checkJni` adds
  // -Xcheck:jni, for smoke runs: it slows every JNI call.
  bool start(bool checkJni, std::string& error);

  // The environment of the thread that called start.
  JNIEnv* env() const { return startingEnv; }
  jclass helperClass() const { return helper; }
  jmethodID sendAsrAudioFrame() const { return sendAsr; }

  // How long the helper's init, start and stop sleep.
  void setCommandSleepMillis(jlong millis);
  // Calls that reached the helper so far.
  jlong frames();
  jlong commands();

 private:
  JavaVM* vm = nullptr;
  JNIEnv* startingEnv = nullptr;
  jclass helper = nullptr;  // global reference
  jmethodID sendAsr = nullptr;
  jfieldID sleepField = nullptr;
  jfieldID framesField = nullptr;
  jfieldID commandsField = nullptr;
};

}  // namespace halvex_bench
