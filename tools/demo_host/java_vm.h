// The demo's Java VM: created in this process, as an app process has one.
#pragma once

#include <jni.h>

#include <string>
#include <vector>

#include "jni/java_helper_contract.h"
#include "tools/embedded_jvm/embedded_jvm.h"

namespace demo {

class JavaVm {
 public:
  JavaVm() = default;
  JavaVm(const JavaVm&) = delete;
  JavaVm& operator=(const JavaVm&) = delete;
  ~JavaVm();

  // [main thread] Creates the VM with the class path and extra options.
  // False with `error` set, carrying what the VM printed, when it cannot be
  // created. A VM that gives up by ending the process calls `gaveUp` with
  // that error instead, which must not return (embedded_jvm::createVm).
  bool start(const std::string& classPath, const std::vector<std::string>& options,
             std::string& error, void (*gaveUp)(const std::string& error));

  using Method = zorvan::rtc::extension::JavaHelperMethod;
  // [main thread] The names of the `methods` that `className` lacks as
  // static methods of that signature. False with `error` set when the class
  // itself cannot be found.
  bool missingStaticMethods(const char* className, const std::vector<Method>& methods,
                            std::vector<std::string>& missing, std::string& error);

  // [main thread] Calls a static void method that takes one String. False
  // with `error` set when the class or method is missing or the call throws;
  // `missing` tells the first two apart from the third.
  bool callStatic(const char* className, const char* method, const std::string& argument,
                  std::string& error, bool* missing = nullptr);

  // A static method that takes nothing and returns a long, found once on the
  // main thread and called from any thread attached to the VM.
  struct StaticLongMethod {
    JavaVM* vm = nullptr;
    jclass cls = nullptr;  // a global reference, released by destroy()
    jmethodID method = nullptr;
    explicit operator bool() const { return method != nullptr; }
  };
  // [main thread] False when the class or the method is missing.
  bool findStaticLong(const char* className, const char* method, StaticLongMethod& found);
  // [any thread] The method's value; false when this thread is not attached
  // to the VM (nothing is attached here) or the call threw (cleared).
  static bool call(const StaticLongMethod& m, long long& value);

  // [main thread] Waits for the VM's non-daemon threads, then ends it.
  void destroy();

 private:
  embedded_jvm::Vm jvm;  // the main thread's env
  std::vector<jclass> globals;  // of the methods found
};

}  // namespace demo
