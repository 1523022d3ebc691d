/*
 * Starts a Java VM inside the process and wraps the JNI steps for finding classes and calling a
 * static method. createVm hands the VM three hooks along with its options; while `starting` is
 * set, vmPrint collects output in `startOutput`, and startError makes one message of it, for a
 * failed return or for the give-up callback. That shared state is guarded by `startMutex`, which
 * is not recursive, so startError has to be called without it. The lookup and call helpers turn a
 * Java exception into text through takeException, which also clears it.
 */
#include "tools/embedded_jvm/embedded_jvm.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>

namespace embedded_jvm {
namespace {

// While the VM starts, what it prints is held: a bad option gets it on its
// one error line, a good start passes it on where the VM meant it to go.
std::mutex startMutex;
bool starting = false;
std::vector<std::pair<FILE*, std::string>> startOutput;
GaveUp startGaveUp = nullptr;

// Stays installed as the VM's printer after the start, when it writes straight through. The lock
// covers only the held case, so later printing does not queue on it.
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
  // A line break becomes "; " unless the text is empty or already ends in a space, so "a\r\nb\n"
  // gives "a; b; " and the trim below leaves "a; b".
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

std::string startError(const std::string& how) {
  std::lock_guard<std::mutex> lock(startMutex);
  std::string text;
  for (const auto& printed : startOutput) text += printed.second;
  const std::string said = oneLine(text);
  return "cannot create the Java VM" + (said.empty() ? "" : ": " + said) + how;
}

// Some bad options make the VM end the process while it starts, through one
// of these two hooks; if the hook returns, the VM ends it anyway.
void gaveUpIfStarting(const std::string& how) {
  // The callback is copied under the lock and called after it, because startError takes the same
  // mutex. Once the start is over `starting` is false, so an ordinary exit or abort reports
  // nothing here.
  GaveUp gaveUp = nullptr;
  {
    std::lock_guard<std::mutex> lock(startMutex);
    if (starting) gaveUp = startGaveUp;
  }
  if (gaveUp != nullptr) gaveUp(startError(how));
}

void JNICALL vmExit(jint code) {
  gaveUpIfStarting(" (the VM ended with status " + std::to_string(code) + ")");
}

void JNICALL vmAbort() { gaveUpIfStarting(" (the VM gave up)"); }

constexpr const char* kUndescribed = "an exception";

// toString() of `thrown`, with no exception pending before or after.
std::string describe(JNIEnv* env, jthrowable thrown) {
  // The caller clears the exception first: JNI allows hardly any calls, FindClass not among them,
  // while one is pending. A failure on the way is cleared too and yields the fixed text.
  Local<jclass> throwable(env, env->FindClass("java/lang/Throwable"));
  jmethodID toString =
      throwable ? env->GetMethodID(throwable.get(), "toString", "()Ljava/lang/String;") : nullptr;
  if (toString == nullptr) {
    env->ExceptionClear();
    return kUndescribed;
  }
  Local<jstring> text(env, static_cast<jstring>(env->CallObjectMethod(thrown, toString)));
  if (env->ExceptionCheck() || !text) {
    env->ExceptionClear();
    return kUndescribed;
  }
  const char* chars = env->GetStringUTFChars(text.get(), nullptr);
  if (chars == nullptr) {
    env->ExceptionClear();
    return kUndescribed;
  }
  // Copied before the release, after which `chars` is no longer valid.
  std::string out = chars;
  env->ReleaseStringUTFChars(text.get(), chars);
  return out;
}

}  // namespace

bool createVm(const std::string& classPath, const std::vector<std::string>& options, Vm& vm,
              std::string& error, GaveUp gaveUp) {
  std::vector<std::string> texts{"-Djava.class.path=" + classPath};
  texts.insert(texts.end(), options.begin(), options.end());
  // The hooks first: the VM reads its options in order.
  std::vector<JavaVMOption> vmOptions{
      {const_cast<char*>("vfprintf"), reinterpret_cast<void*>(&vmPrint)},
      {const_cast<char*>("exit"), reinterpret_cast<void*>(&vmExit)},
      {const_cast<char*>("abort"), reinterpret_cast<void*>(&vmAbort)}};
  // Only now are the c_str() pointers taken: `texts` has its final size, so no string moves any
  // more, and it outlives the JNI_CreateJavaVM call that reads them.
  for (const std::string& text : texts) {
    vmOptions.push_back({const_cast<char*>(text.c_str()), nullptr});
  }
  {
    // Set before the VM is created, since the hooks can be called from within JNI_CreateJavaVM.
    // Clearing the output drops whatever an earlier attempt left.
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
  JavaVM* created = nullptr;
  void* env = nullptr;
  const jint status = JNI_CreateJavaVM(&created, &env, &args);
  // Has to come before the block below, which empties the held output this message is made from.
  if (status != JNI_OK) error = startError(" (JNI status " + std::to_string(status) + ")");
  {
    std::lock_guard<std::mutex> lock(startMutex);
    starting = false;
    // Replayed in the order printed, each piece to its own stream. On a failure the text is
    // already in `error` and is not printed as well.
    if (status == JNI_OK) {
      for (const auto& printed : startOutput) {
        std::fputs(printed.second.c_str(), printed.first);
        std::fflush(printed.first);
      }
    }
    startOutput.clear();
  }
  if (status != JNI_OK) return false;
  vm.vm = created;
  vm.env = static_cast<JNIEnv*>(env);
  return true;
}

std::string takeException(JNIEnv* env) {
  if (!env->ExceptionCheck()) return "";
  // The reference is taken before the clear, which would otherwise lose the exception; describe
  // then runs with none pending.
  Local<jthrowable> thrown(env, env->ExceptionOccurred());
  env->ExceptionClear();
  return describe(env, thrown.get());
}

Local<jclass> findClass(JNIEnv* env, const char* name, std::string& thrown) {
  Local<jclass> cls(env, env->FindClass(name));
  thrown = takeException(env);
  // A class found with an exception pending is not trusted.
  if (!thrown.empty()) return Local<jclass>(env, nullptr);
  // Null without an exception still gets a text, so a null result comes with a non-empty `thrown`.
  if (!cls) thrown = kUndescribed;
  return cls;
}

jclass findGlobalClass(JNIEnv* env, const char* name, std::string& thrown) {
  Local<jclass> cls = findClass(env, name, thrown);
  if (!cls) return nullptr;
  // The local reference goes away on return; the global one keeps the class loaded and may be used
  // on other threads. The caller owns it.
  auto global = static_cast<jclass>(env->NewGlobalRef(cls.get()));
  if (global == nullptr) {
    thrown = takeException(env);
    if (thrown.empty()) thrown = "no global reference left";
  }
  return global;
}

jmethodID findStaticMethod(JNIEnv* env, jclass cls, const char* name, const char* signature,
                           std::string& thrown) {
  // Looking up a static method initialises the class, so an exception from its static initialiser
  // shows up here, and as kNoMethod in callStaticWithString.
  jmethodID id = env->GetStaticMethodID(cls, name, signature);
  thrown = takeException(env);
  if (!thrown.empty()) return nullptr;
  if (id == nullptr) thrown = kUndescribed;
  return id;
}

CallResult callStaticWithString(JNIEnv* env, const char* className, const char* method,
                                const std::string& argument, std::string& thrown) {
  Local<jclass> cls = findClass(env, className, thrown);
  if (!cls) return CallResult::kNoClass;
  jmethodID id = findStaticMethod(env, cls.get(), method, "(Ljava/lang/String;)V", thrown);
  if (id == nullptr) return CallResult::kNoMethod;
  // NewStringUTF gives null when it runs out of memory. The call is then skipped and its exception
  // collected below, so kThrew also covers an argument that could not be made.
  Local<jstring> text(env, env->NewStringUTF(argument.c_str()));
  if (text) env->CallStaticVoidMethod(cls.get(), id, text.get());
  thrown = takeException(env);
  if (!text && thrown.empty()) thrown = kUndescribed;
  return thrown.empty() ? CallResult::kDone : CallResult::kThrew;
}

}  // namespace embedded_jvm
