// The one real Java VM of a test process, with the plug-in loaded into it the
// way an app loads it.
//
// start() creates the JVM with -Xcheck:jni and a class path of the test Java
// classes the build compiles (tests/java/):
//   io.zorvan.rte.extension.halvex.HalvexHelper - records every call in
//     ...halvex.test.Recorder (arguments, and a copy of each buffer's bytes),
//     and can be told to throw from a method, to sleep in it or to park in
//     it until released;
//   io.zorvan.rte.extension.halvex.ExtensionControl / ExtensionManager - the
//     two natives; ...halvex.test.EventFirer calls nativeFireEvent from Java
//     threads;
//   android.app.ActivityThread / Application - currentActivityThread()
//     .getApplication() answers one known Application object.
// With HALVEX_TEST_SHRUNK_JAR set, the recording helper and the classes above
// come from that jar instead: the same classes after an app's shrinker.
// It then loads libZorvanHalvexExtension.so through the Java class
// ...halvex.test.Loader (System.load), so JNI_OnLoad runs as the VM runs it
// and the natives resolve to the library.
//
// Rules of the JVM that shape this API:
// - One JVM per process, never re-created: start() may be called again only
//   with the same options. Tests that need another class path, or that call
//   destroy(), run in a process of their own (one ctest test per process, as
//   gtest_discover_tests does).
// - -Xcheck:jni complaints go to standard output and never abort; register
//   JVM tests with FAIL_REGULAR_EXPRESSION "${HALVEX_JNI_FAIL_REGEX}".
// - The JVM raises signals of its own (SEGV for safepoints); that is normal
//   under a debugger.
//
// The plug-in links the host SDK library (libzorvan-rtc-sdk-jni.so) by name;
// the test binary links the stand-in host (this library brings it), so both
// share one loaded copy and tests see events through
// tools/standin_host/standin_host.h.
//
// A test binary that also links the bridge itself (halvex_static) has a
// second copy of it, separate from the plug-in's. To drive that copy's
// proxies directly, bind it on the starting thread:
//   JNI_OnLoad(harness.vm(), nullptr);   // the linked copy's entry point
// Both copies call the same Java classes, so calls() sees both.
//
// Works from a main() of any program (benchmarks, soak tests); no gtest needed.
// Not for concurrent use by several threads except where a function says so.
#pragma once

#include <jni.h>

#include <string>
#include <vector>

#include "tests/support/java_call.h"

namespace halvex_test {

enum class HelperVariant {
  kRecording,               // all eight methods
  kWithoutStopEval,         // the seven others only
  kStopEvalOtherSignature,  // stopEval(String) instead of stopEval()
  kAbsent,                  // no HalvexHelper class at all
  kCallingBack,             // all eight; each records, then fires an event named
                            // after itself on its calling thread (nativeFireEvent)
};

struct JvmOptions {
  HelperVariant helper = HelperVariant::kRecording;
  bool activityThread = true;  // the stand-in android.app classes on the class path
  bool loadPlugin = true;
};

class JvmHarness {
 public:
  // Creates the JVM and loads the plug-in on the first call; aborts the
  // process with a message if the JVM cannot be made or a later call asks for
  // other options.
  static JvmHarness& start(const JvmOptions& options = JvmOptions());
  // Null before start().
  static JvmHarness* get();

  JavaVM* vm() const { return javaVm; }
  // The environment of the thread that called start(); use it on that thread only.
  JNIEnv* env() const { return mainEnv; }
  const JvmOptions& options() const { return opts; }

  // Whether System.load returned normally; if not, what it threw.
  bool pluginLoaded() const { return loaded; }
  const std::string& loadFailure() const { return failure; }
  static const char* pluginPath();

  // --- The recording helper (any thread) -----------------------------------
  // Every HalvexHelper call so far, in order.
  std::vector<JavaCall> calls();
  void clearCalls();
  // The helper method throws an IllegalStateException after recording.
  void throwFrom(const std::string& method, bool enabled = true);
  // The helper method sleeps `ms` after recording; 0 stops it.
  void sleepIn(const std::string& method, int ms);
  // The helper method waits after recording until releaseParked().
  void parkIn(const std::string& method);
  // Waits up to `ms` until `calls` calls are parked; whether they are.
  bool awaitParked(int calls, int ms);
  // Calls parked now.
  int parkedCalls();
  // Stops parking and lets every parked call return.
  void releaseParked();
  // Forgets calls, throws and sleeps, and releases parked calls.
  void resetHelper();

  // --- The plug-in's natives, called from Java (any thread) ----------------
  // ExtensionControl.nativeFireEvent through a JNI call on this thread; a
  // null text is passed as a Java null.
  void fireEvent(const char* provider, const char* extension, const char* key,
                 const char* value);
  // The same from a new Java thread, waited for.
  void fireEventOnJavaThread(const char* provider, const char* extension,
                             const char* key, const char* value);
  // The same with the four texts as UTF-16, any units (unpaired surrogates,
  // U+0000); a null pointer is a Java null.
  void fireUtf16EventOnJavaThread(const std::u16string* provider,
                                  const std::u16string* extension, const std::u16string* key,
                                  const std::u16string* value);
  // `threads` Java threads at once, each firing `eachThread` events with key
  // "t<thread>" and value "<index>".
  void fireEventsFromJavaThreads(const char* provider, const char* extension,
                                 int threads, int eachThread);
  // ExtensionManager.nativeInitialize(context).
  void initializeContext(jobject context);

  // --- The plug-in in a class loader of its own (any thread) ---------------
  // System.load from a new class loader (OwnLoader.java) that delegates to
  // this class path when `seesClassPath`, else sees only the JDK (no
  // HalvexHelper, no ActivityThread: the library loads unbound). What it
  // threw, or empty.
  std::string loadPluginInOwnLoader(bool seesClassPath);
  // Forgets the loader, so the collector may take it and the VM unload the
  // library with it.
  void dropOwnLoader();
  // Whether the dropped loader has been collected (runs no collection).
  bool ownLoaderCollected();

  // --- Objects (local references of `env`, the caller deletes them) --------
  // The stand-in application object; null when ActivityThread is left out.
  jobject application(JNIEnv* env);
  // A fresh java.lang.Object.
  jobject newJavaObject(JNIEnv* env);

  // --- Reachability and threads ---------------------------------------------
  // Watches `object` through a weak reference (one at a time).
  void watch(jobject object);
  // Runs the collector; true once the watched object is unreachable, which
  // shows that every global reference to it was deleted.
  bool watchedCollected();
  // Live Java threads, attached native threads included.
  int liveJavaThreads();

  // DestroyJavaVM from the starting thread; its result. It waits for every
  // attached non-daemon thread, so it hangs if one is left attached. Nothing
  // here may be used afterwards.
  int destroy();

 private:
  JvmHarness() = default;

  JavaVM* javaVm = nullptr;
  JNIEnv* mainEnv = nullptr;
  JvmOptions opts;
  bool loaded = false;
  std::string failure;
  jclass recorder = nullptr;  // global references, kept for the process's life
  jclass firer = nullptr;
  jclass control = nullptr;
  jclass manager = nullptr;
  jclass object = nullptr;
  jclass activityThread = nullptr;
  jclass probe = nullptr;
  jclass ownLoader = nullptr;
};

}  // namespace halvex_test
