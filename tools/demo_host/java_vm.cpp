/*
 * Owns the demo's Java VM and wraps the JNI calls made on it. start() must succeed before the
 * main-thread lookups and calls, which use the env kept in jvm; call() asks the VM for the calling
 * thread's own env instead. Global class references gathered by findStaticLong() live until
 * destroy(), which the destructor also runs.
 */
#include "tools/demo_host/java_vm.h"

namespace demo {

using embedded_jvm::CallResult;

JavaVm::~JavaVm() { destroy(); }

bool JavaVm::start(const std::string& classPath, const std::vector<std::string>& options,
                   std::string& error, void (*gaveUp)(const std::string& error)) {
  return embedded_jvm::createVm(classPath, options, jvm, error, gaveUp);
}

bool JavaVm::callStatic(const char* className, const char* method, const std::string& argument,
                        std::string& error, bool* missing) {
  std::string thrown;
  const CallResult result =
      embedded_jvm::callStaticWithString(jvm.env, className, method, argument, thrown);
  // Written on success too, as false, so the caller need not preset it.
  if (missing != nullptr) {
    *missing = result == CallResult::kNoClass || result == CallResult::kNoMethod;
  }
  switch (result) {
    case CallResult::kDone: return true;
    case CallResult::kNoClass:
      error = std::string("class ") + className + " not found: " + thrown;
      break;
    case CallResult::kNoMethod:
      error = std::string(className) + "." + method + "(String) not found: " + thrown;
      break;
    case CallResult::kThrew:
      error = std::string(className) + "." + method + " failed: " + thrown;
      break;
  }
  return false;
}

bool JavaVm::missingStaticMethods(const char* className, const std::vector<Method>& methods,
                                  std::vector<std::string>& missing, std::string& error) {
  std::string thrown;
  embedded_jvm::Local<jclass> cls = embedded_jvm::findClass(jvm.env, className, thrown);
  if (!cls) {
    error = std::string("no class ") + className + ": " + thrown;
    return false;
  }
  for (const Method& m : methods) {
    if (embedded_jvm::findStaticMethod(jvm.env, cls.get(), m.name, m.signature, thrown) == nullptr) {
      missing.push_back(m.name);
    }
  }
  return true;
}

bool JavaVm::findStaticLong(const char* className, const char* method, StaticLongMethod& found) {
  std::string thrown;
  jclass cls = embedded_jvm::findGlobalClass(jvm.env, className, thrown);
  if (cls == nullptr) return false;
  // Recorded before the method lookup, so destroy() releases the reference even when the method is
  // missing.
  globals.push_back(cls);
  jmethodID id = embedded_jvm::findStaticMethod(jvm.env, cls, method, "()J", thrown);
  if (id == nullptr) return false;
  found = {jvm.vm, cls, id};
  return true;
}

bool JavaVm::call(const StaticLongMethod& m, long long& value) {
  JNIEnv* env = nullptr;
  // A JNIEnv belongs to one thread, so jvm.env cannot serve here; GetEnv fails on a thread that is
  // not attached.
  if (!m || m.vm->GetEnv(reinterpret_cast<void**>(&env), JNI_VERSION_1_6) != JNI_OK) return false;
  const jlong result = env->CallStaticLongMethod(m.cls, m.method);
  // After a throw the result is meaningless, and the pending exception must be cleared before
  // ordinary JNI calls can go on.
  if (env->ExceptionCheck()) {
    env->ExceptionClear();
    return false;
  }
  value = result;
  return true;
}

// A second call returns at once, because jvm is reset at the end. The references go first, while
// the env still works; copies of StaticLongMethod must not be called afterwards.
void JavaVm::destroy() {
  if (jvm.vm == nullptr) return;
  for (jclass cls : globals) jvm.env->DeleteGlobalRef(cls);
  globals.clear();
  jvm.vm->DestroyJavaVM();
  jvm = embedded_jvm::Vm();
}

}  // namespace demo
