#include "tools/demo_host/java_vm.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <utility>

namespace demo {
namespace {

// While the VM starts, what it prints is held: a bad option gets it on its
// one error line, a good start passes it on where the VM meant it to go.
std::mutex startMutex;
bool starting = false;
std::vector<std::pair<FILE*, std::string>> startOutput;
void (*startGaveUp)(const std::string&) = nullptr;

jint JNICALL vmPrint(FILE* stream, const char* format, va_list args) {
  {
    std::lock_guard<std::mutex> lock(startMutex);
    if (starting) {
      char text[1024];
      const int n = std::vsnprintf(text, sizeof text, format, args);
      startOutput.emplace_back(stream, text);
      return n;
    }
  }
  const int n = std::vfprintf(stream, format, args);
  std::fflush(stream);
  return n;
}

// The VM's words on one line.
std::string oneLine(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\n' || c == '\r') {
      if (!out.empty() && out.back() != ' ') out += "; ";
    } else {
      out += c;
    }
  }
  while (!out.empty() && (out.back() == ' ' || out.back() == ';')) out.pop_back();
  return out;
}

std::string startError(const std::string& what) {
  std::lock_guard<std::mutex> lock(startMutex);
  std::string text;
  for (const auto& printed : startOutput) text += printed.second;
  const std::string said = oneLine(text);
  return "cannot create the Java VM" + (said.empty() ? "" : ": " + said) + what;
}

// Some bad options make the VM end the process while it starts, through one
// of these two hooks.
void gaveUpIfStarting(const std::string& how) {
  bool duringStart = false;
  {
    std::lock_guard<std::mutex> lock(startMutex);
    duringStart = starting;
  }
  if (duringStart && startGaveUp != nullptr) startGaveUp(startError(how));
}

void JNICALL vmExit(jint code) {
  gaveUpIfStarting(" (the VM ended with status " + std::to_string(code) + ")");
}

void JNICALL vmAbort() { gaveUpIfStarting(" (the VM gave up)"); }

}  // namespace

JavaVm::~JavaVm() { destroy(); }

bool JavaVm::start(const std::string& classPath, const std::vector<std::string>& options,
                   std::string& error, void (*gaveUp)(const std::string& error)) {
  std::vector<std::string> texts{"-Djava.class.path=" + classPath};
  texts.insert(texts.end(), options.begin(), options.end());
  // The hooks first: the VM reads its options in order.
  std::vector<JavaVMOption> vmOptions{
      {const_cast<char*>("vfprintf"), reinterpret_cast<void*>(&vmPrint)},
      {const_cast<char*>("exit"), reinterpret_cast<void*>(&vmExit)},
      {const_cast<char*>("abort"), reinterpret_cast<void*>(&vmAbort)}};
  for (const std::string& text : texts) vmOptions.push_back({const_cast<char*>(text.c_str()), nullptr});
  {
    std::lock_guard<std::mutex> lock(startMutex);
    starting = true;
    startOutput.clear();
    startGaveUp = gaveUp;
  }
  JavaVMInitArgs args{};
  args.version = JNI_VERSION_1_6;
  args.nOptions = static_cast<jint>(vmOptions.size());
  args.options = vmOptions.data();
  args.ignoreUnrecognized = JNI_FALSE;
  void* envOut = nullptr;
  const jint status = JNI_CreateJavaVM(&vm, &envOut, &args);
  if (status != JNI_OK) error = startError(" (JNI status " + std::to_string(status) + ")");
  {
    std::lock_guard<std::mutex> lock(startMutex);
    starting = false;
    if (status == JNI_OK) {
      for (const auto& printed : startOutput) {
        std::fputs(printed.second.c_str(), printed.first);
        std::fflush(printed.first);
      }
    }
    startOutput.clear();
  }
  if (status != JNI_OK) {
    vm = nullptr;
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

bool JavaVm::missingStaticMethods(const char* className, const std::vector<Method>& methods,
                                  std::vector<std::string>& missing, std::string& error) {
  jclass cls = env->FindClass(className);
  if (cls == nullptr) {
    error = std::string("no class ") + className + ": " + takeException();
    return false;
  }
  for (const Method& m : methods) {
    if (env->GetStaticMethodID(cls, m.name, m.signature) == nullptr) {
      env->ExceptionClear();  // NoSuchMethodError
      missing.push_back(m.name);
    }
  }
  env->DeleteLocalRef(cls);
  return true;
}

void JavaVm::destroy() {
  if (vm == nullptr) return;
  vm->DestroyJavaVM();
  vm = nullptr;
  env = nullptr;
}

}  // namespace demo
