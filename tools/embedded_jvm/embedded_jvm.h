// A Java VM inside a program of ours: the JVM tests' harness, the demo host
// and the JVM benchmarks start one the same way, and call into it with the
// same few steps. Build-time tooling only; the plug-in has its own reference
// holders (jni/jni_refs.h) and never links this.
//
// Every function is labelled with the thread it may be called on:
//   [starting thread]  the thread that creates the VM, once per process;
//   [env's thread]     the thread the JNIEnv passed in belongs to.
// Every function that calls into Java returns with no exception pending.
#pragma once

#include <jni.h>

#include <string>
#include <utility>
#include <vector>

namespace embedded_jvm {

// [env's thread] A local reference that deletes itself. It keeps its env,
// so it belongs to the thread that made it.
template <typename T = jobject>
class Local {
 public:
  Local(JNIEnv* env, T ref) : env(env), ref(ref) {}
  ~Local() {
    if (ref != nullptr) env->DeleteLocalRef(ref);
  }
  Local(Local&& other) noexcept : env(other.env), ref(other.release()) {}
  Local(const Local&) = delete;
  Local& operator=(const Local&) = delete;
  Local& operator=(Local&&) = delete;

  T get() const { return ref; }
  T release() { return std::exchange(ref, nullptr); }
  explicit operator bool() const { return ref != nullptr; }

 private:
  JNIEnv* env;
  T ref;
};

struct Vm {
  JavaVM* vm = nullptr;
  JNIEnv* env = nullptr;  // the starting thread's
};

// Called when the VM ends the process while it starts; must not return.
using GaveUp = void (*)(const std::string& error);

// [starting thread] Creates the process's one VM with the class path, then
// `options` in order; unknown options are refused. While the VM starts,
// what it prints is held: on a failure it goes into `error`, on one line
// ("cannot create the Java VM: <what it said> (JNI status <n>)"); after a
// good start it is passed on where the VM meant it to go. Some bad options
// make the VM end the process instead of failing: then `gaveUp`, when
// given, gets the same text first. The VM prints through this library for
// the rest of the process.
bool createVm(const std::string& classPath, const std::vector<std::string>& options, Vm& vm,
              std::string& error, GaveUp gaveUp = nullptr);

// [env's thread] The pending exception as its toString(), cleared; empty
// when none is pending.
std::string takeException(JNIEnv* env);

// [env's thread] The class, or null with `thrown` set to what FindClass
// threw.
Local<jclass> findClass(JNIEnv* env, const char* name, std::string& thrown);
// [env's thread] A global reference to the class, kept by the caller, or
// null with `thrown` set.
jclass findGlobalClass(JNIEnv* env, const char* name, std::string& thrown);
// [env's thread] The static method, or null with `thrown` set.
jmethodID findStaticMethod(JNIEnv* env, jclass cls, const char* name, const char* signature,
                           std::string& thrown);

enum class CallResult { kDone, kNoClass, kNoMethod, kThrew };
// [env's thread] Calls the static void method(String) of `className`, as the
// embedding programs load the plug-in from a Java class. Unless kDone,
// `thrown` says what the lookup or the call threw.
CallResult callStaticWithString(JNIEnv* env, const char* className, const char* method,
                                const std::string& argument, std::string& thrown);

}  // namespace embedded_jvm
