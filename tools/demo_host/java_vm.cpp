#include "tools/demo_host/java_vm.h"

namespace demo {

JavaVm::~JavaVm() { destroy(); }

bool JavaVm::start(const std::string& classPath, const std::vector<std::string>& options,
                   std::string& error) {
  std::vector<std::string> texts{"-Djava.class.path=" + classPath};
  texts.insert(texts.end(), options.begin(), options.end());
  std::vector<JavaVMOption> vmOptions(texts.size());
  for (size_t i = 0; i < texts.size(); ++i) {
    vmOptions[i].optionString = const_cast<char*>(texts[i].c_str());
    vmOptions[i].extraInfo = nullptr;
  }
  JavaVMInitArgs args{};
  args.version = JNI_VERSION_1_6;
  args.nOptions = static_cast<jint>(vmOptions.size());
  args.options = vmOptions.data();
  args.ignoreUnrecognized = JNI_FALSE;
  void* envOut = nullptr;
  const jint status = JNI_CreateJavaVM(&vm, &envOut, &args);
  if (status != JNI_OK) {
    vm = nullptr;
    error = "cannot create the Java VM (JNI status " + std::to_string(status) + ")";
    return false;
  }
  env = static_cast<JNIEnv*>(envOut);
  return true;
}

std::string JavaVm::takeException() {
  jthrowable thrown = env->ExceptionOccurred();
  if (thrown == nullptr) return "no exception";
  env->ExceptionClear();
  std::string text = "an exception";
  jclass throwable = env->FindClass("java/lang/Throwable");
  jmethodID toString =
      throwable != nullptr ? env->GetMethodID(throwable, "toString", "()Ljava/lang/String;") : nullptr;
  if (toString != nullptr) {
    auto described = static_cast<jstring>(env->CallObjectMethod(thrown, toString));
    if (described != nullptr && !env->ExceptionCheck()) {
      const char* chars = env->GetStringUTFChars(described, nullptr);
      if (chars != nullptr) {
        text = chars;
        env->ReleaseStringUTFChars(described, chars);
      }
    }
    if (described != nullptr) env->DeleteLocalRef(described);
  }
  env->ExceptionClear();
  if (throwable != nullptr) env->DeleteLocalRef(throwable);
  env->DeleteLocalRef(thrown);
  return text;
}

bool JavaVm::callStatic(const char* className, const char* method, const std::string& argument,
                        std::string& error, bool* missing) {
  if (missing != nullptr) *missing = false;
  jclass cls = env->FindClass(className);
  if (cls == nullptr) {
    if (missing != nullptr) *missing = true;
    error = std::string("class ") + className + " not found: " + takeException();
    return false;
  }
  jmethodID id = env->GetStaticMethodID(cls, method, "(Ljava/lang/String;)V");
  if (id == nullptr) {
    if (missing != nullptr) *missing = true;
    error = std::string(className) + "." + method + "(String) not found: " + takeException();
    env->DeleteLocalRef(cls);
    return false;
  }
  jstring arg = env->NewStringUTF(argument.c_str());
  bool ok = arg != nullptr;
  if (ok) env->CallStaticVoidMethod(cls, id, arg);
  if (!ok || env->ExceptionCheck()) {
    ok = false;
    error = std::string(className) + "." + method + " failed: " + takeException();
  }
  if (arg != nullptr) env->DeleteLocalRef(arg);
  env->DeleteLocalRef(cls);
  return ok;
}

void JavaVm::destroy() {
  if (vm == nullptr) return;
  vm->DestroyJavaVM();
  vm = nullptr;
  env = nullptr;
}

}  // namespace demo
