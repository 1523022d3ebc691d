// A small recording Java VM of our own, for fast unit tests and for
// ThreadSanitizer runs, where a real JVM cannot be used. It is no substitute
// for the real-JVM tests (jvm_harness.h): it models only what the bridge uses.
//
// The function tables are the JDK's (jni.h), filled with just the functions
// the bridge calls; any other function aborts naming itself. The fake knows
// these classes by default:
//   io/zorvan/rte/extension/halvex/HalvexHelper with the eight static helper
//     methods and their exact signatures (calls to them are recorded);
//   android/app/ActivityThread with static currentActivityThread() and
//     getApplication(), which answers the object described as "application".
// Every class, method and call is configurable before the bridge binds.
// Strings hold UTF-16 as Java does: NewString keeps its units exactly, and
// NewStringUTF reads modified UTF-8 (plain four-byte UTF-8 too). A string's
// recorded text is the bytes NewStringUTF was given, or the UTF-8 of
// NewString's units (unpaired surrogates as U+FFFD).
//
// Typical use:
//   halvex_test::FakeJvm fake;
//   JniHelper::createJniHelper(fake.vm());
//   HalvexJniHelper::initJNIClass(fake.env());  // env(): this thread, VM-attached
//   ... drive the bridge ...
//   EXPECT_EQ(fake.calls(), expected);
//   EXPECT_EQ(fake.counts().liveLocalRefs, 0);
//   EXPECT_TRUE(fake.misuse().empty());
//
// Rules the fake checks, as the JVM's -Xcheck:jni does (breaches are kept in
// misuse(), never thrown): no JNI call with an exception pending except the
// ones JNI allows (exception queries, deletes, releases); no JNI call after a
// Call...Method without an ExceptionCheck/ExceptionOccurred in between;
// deleting only live references of the right kind, local references only on
// their own thread; calls whose static-ness, class or return type do not
// match the method; detaching a thread the VM itself attached (env()).
//
// Thread-safe: every function takes one mutex. Environments are per thread,
// found by pthread_self(), so they work inside pthread key destructors.
// One FakeJvm at a time per process is the expected use; it must outlive
// every thread that uses it.
#pragma once

#include <jni.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "jni/java_helper_contract.h"
#include "tests/support/java_call.h"

namespace halvex_test {

inline constexpr const char* kHelperClass = zorvan::rtc::extension::kJavaHelperClass;
inline constexpr const char* kActivityThreadClass = "android/app/ActivityThread";

class FakeJvm {
 public:
  FakeJvm();
  ~FakeJvm();
  FakeJvm(const FakeJvm&) = delete;
  FakeJvm& operator=(const FakeJvm&) = delete;

  JavaVM* vm();
  // The calling thread's environment. A thread not yet attached becomes a
  // thread of the VM's own (as the loading thread is); the bridge must never
  // detach it.
  JNIEnv* env();

  // --- The class path ------------------------------------------------------
  // Names use slashes ("android/app/ActivityThread").
  void removeClass(const std::string& className);
  // Removes every overload of `method`.
  void removeMethod(const std::string& className, const std::string& method);
  // Adds (or replaces) a method; `returns` names the object a call answers
  // for object-returning methods (described as that name).
  void addMethod(const std::string& className, const std::string& method,
                 const std::string& signature, bool isStatic,
                 const std::string& returns = "");

  // --- Behaviour -----------------------------------------------------------
  // Every call of `method` (any class) throws a RuntimeException until
  // cleared with throwFrom(method, false).
  void throwFrom(const std::string& method, bool enabled = true);
  // Runs `hook` as the body of every Java method called, with the method's
  // name, on the calling thread and without the fake's lock, so it may call
  // the bridge again (as a Java method calling a native does); null removes it.
  void onCall(std::function<void(const std::string& method)> hook);
  // Reading a string with this text fails: GetStringUTFChars answers null
  // and GetStringRegion copies nothing, both with an OutOfMemoryError pending.
  void failReadsOf(const std::string& text);
  // Making a string with this text fails: NewStringUTF and NewString answer
  // null with an OutOfMemoryError pending.
  void failStringsOf(const std::string& text);
  // AttachCurrentThread fails with JNI_ERR while set.
  void setAttachFails(bool fails);
  // After `letThrough` more calls of `function` the next one fails, once, as
  // a VM out of memory fails it: FindClass and GetStaticMethodID answer null
  // with an OutOfMemoryError pending, NewGlobalRef null, GetEnv JNI_ENOMEM.
  void failCall(const std::string& function, int letThrough = 0);

  // --- Objects for tests ---------------------------------------------------
  // A new local reference of `env` to a fresh object described as `name`.
  jobject newObject(JNIEnv* env, const std::string& name);
  // "null", "string:<text>", "buffer:<capacity>", "class:<name>",
  // "object:<name>" or "stale" for a deleted or unknown reference.
  std::string describe(jobject ref) const;

  // --- Reading back --------------------------------------------------------
  // Every method call made through the fake, in order (the ActivityThread
  // ones included).
  std::vector<JavaCall> calls() const;
  void clearCalls();

  // What the fake has counted, read in one step; "this thread" is the
  // calling thread.
  struct Counts {
    int liveLocalRefs = 0;             // all threads
    int liveLocalRefsOfThisThread = 0;
    int liveGlobalRefs = 0;
    int directBuffersCreated = 0;      // NewDirectByteBuffer calls that made one
    int utfConversions = 0;            // GetStringUTFChars calls
    int stringReads = 0;               // GetStringLength calls: one per string read
    int utfCharsOutstanding = 0;       // converted and not yet released
    int findClassCalls = 0;
    int methodLookups = 0;             // GetMethodID + GetStaticMethodID
    bool exceptionPending = false;     // on this thread
    int attachCalls = 0;               // AttachCurrentThread calls that attached a thread
    int redundantAttachCalls = 0;      // AttachCurrentThread on an attached thread
    int detachCalls = 0;               // DetachCurrentThread calls that detached a thread
    int attachedThreads = 0;           // now, VM-owned ones included
    bool thisThreadAttached = false;
  };
  Counts counts() const;

  // Breaches of the JNI rules seen so far, one line each.
  std::vector<std::string> misuse() const;
  void clearMisuse();

  struct State;  // internal

 private:
  std::unique_ptr<State> state;
};

}  // namespace halvex_test
