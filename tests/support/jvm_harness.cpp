#include "tests/support/jvm_harness.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "tools/embedded_jvm/embedded_jvm.h"

namespace halvex_test {
namespace {

JvmHarness* instance = nullptr;
std::mutex startMutex;

[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "jvm harness: %s\n", message.c_str());
  std::fflush(stderr);
  std::abort();
}

bool sameOptions(const JvmOptions& a, const JvmOptions& b) {
  return a.helper == b.helper && a.activityThread == b.activityThread &&
         a.loadPlugin == b.loadPlugin;
}

std::string classPath(const JvmOptions& o) {
  std::string path = HALVEX_TEST_COMMON_JAR;
  // The recording helper and its classes after an app's shrinker, when a
  // test run asks for them.
  const char* shrunk = std::getenv("HALVEX_TEST_SHRUNK_JAR");
  switch (o.helper) {
    case HelperVariant::kRecording:
      path = shrunk != nullptr && *shrunk != '\0' ? shrunk : path + ":" + HALVEX_TEST_HELPER_JAR;
      break;
    case HelperVariant::kWithoutStopEval:
      path += std::string(":") + HALVEX_TEST_HELPER_NO_STOP_EVAL_JAR;
      break;
    case HelperVariant::kStopEvalOtherSignature:
      path += std::string(":") + HALVEX_TEST_HELPER_STOP_EVAL_SIGNATURE_JAR;
      break;
    case HelperVariant::kAbsent: break;
    case HelperVariant::kCallingBack:
      path += std::string(":") + HALVEX_TEST_HELPER_CALLING_BACK_JAR;
      break;
  }
  if (o.activityThread) path += std::string(":") + HALVEX_TEST_ANDROID_JAR;
  return path;
}

// The harness's own JNI discipline: -Xcheck:jni watches it as well, so every
// call is followed by an exception check and every local reference deleted.
using embedded_jvm::Local;
using embedded_jvm::takeException;

void check(JNIEnv* env, const std::string& what) {
  std::string thrown = takeException(env);
  if (!thrown.empty()) die(what + " threw " + thrown);
}

jclass globalClass(JNIEnv* env, const char* name) {
  std::string thrown;
  jclass global = embedded_jvm::findGlobalClass(env, name, thrown);
  if (global == nullptr) die(std::string("FindClass ") + name + " threw " + thrown);
  return global;
}

jmethodID staticMethod(JNIEnv* env, jclass cls, const char* name, const char* sig) {
  std::string thrown;
  jmethodID id = embedded_jvm::findStaticMethod(env, cls, name, sig, thrown);
  if (id == nullptr) die(std::string("GetStaticMethodID ") + name + " threw " + thrown);
  return id;
}

// The calling thread's environment for one harness call; a thread the
// harness had to attach is detached again at the end.
class ThreadEnv {
 public:
  explicit ThreadEnv(JavaVM* vm) : vm(vm) {
    void* p = nullptr;
    jint r = vm->GetEnv(&p, JNI_VERSION_1_6);
    if (r == JNI_EDETACHED) {
      if (vm->AttachCurrentThread(&p, nullptr) != JNI_OK) die("cannot attach a thread");
      attachedHere = true;
    } else if (r != JNI_OK) {
      die("GetEnv failed");
    }
    env = static_cast<JNIEnv*>(p);
  }
  ~ThreadEnv() {
    if (attachedHere) vm->DetachCurrentThread();
  }
  ThreadEnv(const ThreadEnv&) = delete;
  ThreadEnv& operator=(const ThreadEnv&) = delete;

  JNIEnv* env = nullptr;

 private:
  JavaVM* vm;
  bool attachedHere = false;
};

jstring newString(JNIEnv* env, const char* text) {
  if (text == nullptr) return nullptr;
  jstring s = env->NewStringUTF(text);
  check(env, "NewStringUTF");
  return s;
}

// As UTF-8, not the VM's modified UTF-8, so expected texts read plainly.
std::string stringOf(JNIEnv* env, jstring s) {
  if (s == nullptr) return "";
  const jsize length = env->GetStringLength(s);
  const jchar* chars = env->GetStringChars(s, nullptr);
  check(env, "GetStringChars");
  std::string out =
      chars != nullptr ? utf8FromUtf16(reinterpret_cast<const char16_t*>(chars), length) : "";
  env->ReleaseStringChars(s, chars);
  return out;
}

jstring newString(JNIEnv* env, const std::u16string* text) {
  if (text == nullptr) return nullptr;
  jstring s = env->NewString(reinterpret_cast<const jchar*>(text->data()),
                             static_cast<jsize>(text->size()));
  check(env, "NewString");
  return s;
}

// The Java form of one argument of callStatic. A text (null: a Java null) is
// a new local String that `refs` deletes after the call; a bool or an int is
// a plain value; a jobject goes as it is. Any other type does not compile.
using LocalRefs = std::vector<Local<jobject>>;
jobject toJava(JNIEnv* env, LocalRefs& refs, const char* text) {
  refs.emplace_back(env, newString(env, text));
  return refs.back().get();
}
jobject toJava(JNIEnv* env, LocalRefs& refs, const std::string& text) {
  return toJava(env, refs, text.c_str());
}
jobject toJava(JNIEnv* env, LocalRefs& refs, const std::u16string* text) {
  refs.emplace_back(env, newString(env, text));
  return refs.back().get();
}
jboolean toJava(JNIEnv*, LocalRefs&, bool b) { return b ? JNI_TRUE : JNI_FALSE; }
jint toJava(JNIEnv*, LocalRefs&, int i) { return static_cast<jint>(i); }
jobject toJava(JNIEnv*, LocalRefs&, jobject o) { return o; }
template <typename T>
void toJava(JNIEnv*, LocalRefs&, T) = delete;

// What a call threw, for the one caller that reports it instead of dying.
struct Thrown {
  std::string text;
};

// One call of the static method `name` with JNI signature `sig` of `cls`
// (called `className` in messages), on the calling thread, with `args` in
// their Java form. R is void, bool or int, the method's result; whatever the
// method throws ends the process. With R = Thrown the method returns nothing
// and what it threw (or empty) is the result.
template <typename R = void, typename... Args>
R callStatic(JavaVM* vm, jclass cls, const char* className, const char* name,
             const char* sig, const Args&... args) {
  ThreadEnv te(vm);
  JNIEnv* env = te.env;
  LocalRefs refs;
  jmethodID id = staticMethod(env, cls, name, sig);
  // A braced list runs left to right, so the strings are made in order.
  const std::tuple<decltype(toJava(env, refs, args))...> java{toJava(env, refs, args)...};
  const std::string what = std::string(className) + "." + name;
  return std::apply(
      [&](auto... a) -> R {
        if constexpr (std::is_same_v<R, Thrown>) {
          env->CallStaticVoidMethod(cls, id, a...);
          return Thrown{takeException(env)};
        } else if constexpr (std::is_same_v<R, bool>) {
          const jboolean r = env->CallStaticBooleanMethod(cls, id, a...);
          check(env, what);
          return r != JNI_FALSE;
        } else if constexpr (std::is_same_v<R, int>) {
          const jint r = env->CallStaticIntMethod(cls, id, a...);
          check(env, what);
          return static_cast<int>(r);
        } else {
          static_assert(std::is_void_v<R>, "void, bool, int or Thrown");
          env->CallStaticVoidMethod(cls, id, a...);
          check(env, what);
        }
      },
      java);
}

// The shape of every event entry point.
constexpr char kEventSignature[] =
    "(Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;)V";

}  // namespace

const char* JvmHarness::pluginPath() { return HALVEX_PLUGIN_PATH; }

JvmHarness* JvmHarness::get() {
  std::lock_guard<std::mutex> lock(startMutex);
  return instance;
}

JvmHarness& JvmHarness::start(const JvmOptions& options) {
  std::lock_guard<std::mutex> lock(startMutex);
  if (instance != nullptr) {
    if (!sameOptions(instance->opts, options)) {
      die("this process's JVM was started with another class path; run the test "
          "in a process of its own (for example with --gtest_filter)");
    }
    return *instance;
  }
  JvmHarness* h = new JvmHarness;  // never destroyed: the JVM outlives the tests
  h->opts = options;

  embedded_jvm::Vm vm;
  std::string error;
  if (!embedded_jvm::createVm(classPath(options),
                              {"-Xcheck:jni", "-XX:+UseSerialGC", "-Xmx128m", "-XX:-UsePerfData"},
                              vm, error, die)) {
    die(error + " (one JVM per process, never re-created)");
  }
  h->javaVm = vm.vm;
  h->mainEnv = vm.env;
  JNIEnv* env = vm.env;

  h->recorder = globalClass(env, "io/zorvan/rte/extension/halvex/test/Recorder");
  h->firer = globalClass(env, "io/zorvan/rte/extension/halvex/test/EventFirer");
  h->control = globalClass(env, "io/zorvan/rte/extension/halvex/ExtensionControl");
  h->manager = globalClass(env, "io/zorvan/rte/extension/halvex/ExtensionManager");
  h->object = globalClass(env, "java/lang/Object");
  h->probe = globalClass(env, "io/zorvan/rte/extension/halvex/test/GcProbe");
  h->ownLoader = globalClass(env, "io/zorvan/rte/extension/halvex/test/OwnLoader");
  if (options.activityThread) h->activityThread = globalClass(env, "android/app/ActivityThread");

  if (options.loadPlugin) {
    using embedded_jvm::CallResult;
    std::string thrown;
    switch (embedded_jvm::callStaticWithString(env, "io/zorvan/rte/extension/halvex/test/Loader",
                                               "load", pluginPath(), thrown)) {
      case CallResult::kNoClass:
      case CallResult::kNoMethod: die("no Loader.load(String): " + thrown);
      case CallResult::kDone:
      case CallResult::kThrew: h->failure = thrown; break;
    }
    h->loaded = h->failure.empty();
  }
  instance = h;
  return *h;
}

std::vector<JavaCall> JvmHarness::calls() {
  ThreadEnv te(javaVm);
  JNIEnv* env = te.env;
  jclass r = recorder;
  auto method = [&](const char* name, const char* sig) { return staticMethod(env, r, name, sig); };
  jmethodID count = method("count", "()I");
  jmethodID name = method("method", "(I)Ljava/lang/String;");
  jmethodID argCount = method("argCount", "(I)I");
  jmethodID thread = method("thread", "(I)J");
  jmethodID argKind = method("argKind", "(II)I");
  jmethodID argText = method("argText", "(II)Ljava/lang/String;");
  jmethodID argFlag = method("argFlag", "(II)Z");
  jmethodID argNumber = method("argNumber", "(II)J");
  jmethodID argBytes = method("argBytes", "(II)[B");
  jmethodID argCapacity = method("argCapacity", "(II)J");
  jmethodID argDirect = method("argDirect", "(II)Z");

  std::vector<JavaCall> out;
  // The recording may grow meanwhile; what is read is a consistent prefix.
  jint n = env->CallStaticIntMethod(r, count);
  check(env, "Recorder.count");
  for (jint i = 0; i < n; ++i) {
    JavaCall call;
    Local m(env, env->CallStaticObjectMethod(r, name, i));
    check(env, "Recorder.method");
    call.method = stringOf(env, static_cast<jstring>(m.get()));
    call.thread = env->CallStaticLongMethod(r, thread, i);
    check(env, "Recorder.thread");
    jint args = env->CallStaticIntMethod(r, argCount, i);
    check(env, "Recorder.argCount");
    for (jint j = 0; j < args; ++j) {
      JavaArg a;
      jint kind = env->CallStaticIntMethod(r, argKind, i, j);
      check(env, "Recorder.argKind");
      switch (kind) {
        case 0: break;
        case 1: {
          a.kind = JavaArg::Kind::kString;
          Local t(env, env->CallStaticObjectMethod(r, argText, i, j));
          check(env, "Recorder.argText");
          a.text = stringOf(env, static_cast<jstring>(t.get()));
          break;
        }
        case 2:
          a.kind = JavaArg::Kind::kBoolean;
          a.flag = env->CallStaticBooleanMethod(r, argFlag, i, j) != JNI_FALSE;
          check(env, "Recorder.argFlag");
          break;
        case 3: {
          a.kind = JavaArg::Kind::kBuffer;
          Local bytes(env, env->CallStaticObjectMethod(r, argBytes, i, j));
          check(env, "Recorder.argBytes");
          jbyteArray array = static_cast<jbyteArray>(bytes.get());
          jsize size = env->GetArrayLength(array);
          a.bytes.resize(static_cast<size_t>(size));
          if (size > 0) {
            env->GetByteArrayRegion(array, 0, size, reinterpret_cast<jbyte*>(a.bytes.data()));
            check(env, "GetByteArrayRegion");
          }
          a.capacity = env->CallStaticLongMethod(r, argCapacity, i, j);
          check(env, "Recorder.argCapacity");
          a.direct = env->CallStaticBooleanMethod(r, argDirect, i, j) != JNI_FALSE;
          check(env, "Recorder.argDirect");
          break;
        }
        case 4:
          a.kind = JavaArg::Kind::kNumber;
          a.number = env->CallStaticLongMethod(r, argNumber, i, j);
          check(env, "Recorder.argNumber");
          break;
        default: {
          a.kind = JavaArg::Kind::kObject;
          Local t(env, env->CallStaticObjectMethod(r, argText, i, j));
          check(env, "Recorder.argText");
          a.text = stringOf(env, static_cast<jstring>(t.get()));
        }
      }
      call.args.push_back(std::move(a));
    }
    out.push_back(std::move(call));
  }
  return out;
}

void JvmHarness::clearCalls() {
  callStatic(javaVm, recorder, "Recorder", "clear", "()V");
}

void JvmHarness::throwFrom(const std::string& method, bool enabled) {
  callStatic(javaVm, recorder, "Recorder", "throwFrom", "(Ljava/lang/String;Z)V", method,
             enabled);
}

void JvmHarness::sleepIn(const std::string& method, int ms) {
  callStatic(javaVm, recorder, "Recorder", "sleepIn", "(Ljava/lang/String;I)V", method, ms);
}

void JvmHarness::parkIn(const std::string& method) {
  callStatic(javaVm, recorder, "Recorder", "parkIn", "(Ljava/lang/String;)V", method);
}

bool JvmHarness::awaitParked(int calls, int ms) {
  return callStatic<bool>(javaVm, recorder, "Recorder", "awaitParked", "(II)Z", calls, ms);
}

int JvmHarness::parkedCalls() {
  return callStatic<int>(javaVm, recorder, "Recorder", "parkedCalls", "()I");
}

void JvmHarness::releaseParked() {
  callStatic(javaVm, recorder, "Recorder", "releaseParked", "()V");
}

void JvmHarness::resetHelper() { callStatic(javaVm, recorder, "Recorder", "reset", "()V"); }

void JvmHarness::fireEvent(const char* provider, const char* extension, const char* key,
                           const char* value) {
  callStatic(javaVm, control, "ExtensionControl", "nativeFireEvent", kEventSignature, provider,
             extension, key, value);
}

void JvmHarness::fireEventOnJavaThread(const char* provider, const char* extension,
                                       const char* key, const char* value) {
  callStatic(javaVm, firer, "EventFirer", "fireOnNewThread", kEventSignature, provider,
             extension, key, value);
}

void JvmHarness::fireUtf16EventOnJavaThread(const std::u16string* provider,
                                            const std::u16string* extension,
                                            const std::u16string* key,
                                            const std::u16string* value) {
  callStatic(javaVm, firer, "EventFirer", "fireOnNewThread", kEventSignature, provider,
             extension, key, value);
}

void JvmHarness::fireEventsFromJavaThreads(const char* provider, const char* extension,
                                           int threads, int eachThread) {
  callStatic(javaVm, firer, "EventFirer", "fireFromThreads",
             "(Ljava/lang/String;Ljava/lang/String;II)V", provider, extension, threads,
             eachThread);
}

void JvmHarness::initializeContext(jobject context) {
  callStatic(javaVm, manager, "ExtensionManager", "nativeInitialize", "(Ljava/lang/Object;)V",
             context);
}

std::string JvmHarness::loadPluginInOwnLoader(bool seesClassPath) {
  return callStatic<Thrown>(javaVm, ownLoader, "OwnLoader", "load",
                            "(Ljava/lang/String;Ljava/lang/String;Z)V",
                            HALVEX_TEST_OWN_LOADER_JAR, pluginPath(), seesClassPath)
      .text;
}

void JvmHarness::dropOwnLoader() { callStatic(javaVm, ownLoader, "OwnLoader", "drop", "()V"); }

bool JvmHarness::ownLoaderCollected() {
  return callStatic<bool>(javaVm, ownLoader, "OwnLoader", "collected", "()Z");
}

jobject JvmHarness::application(JNIEnv* env) {
  if (activityThread == nullptr) return nullptr;
  jmethodID current = staticMethod(env, activityThread, "currentActivityThread",
                                   "()Landroid/app/ActivityThread;");
  Local thread(env, env->CallStaticObjectMethod(activityThread, current));
  check(env, "ActivityThread.currentActivityThread");
  jmethodID getApplication =
      env->GetMethodID(activityThread, "getApplication", "()Landroid/app/Application;");
  check(env, "GetMethodID getApplication");
  jobject app = env->CallObjectMethod(thread.get(), getApplication);
  check(env, "ActivityThread.getApplication");
  return app;
}

jobject JvmHarness::newJavaObject(JNIEnv* env) {
  jmethodID ctor = env->GetMethodID(object, "<init>", "()V");
  check(env, "GetMethodID Object.<init>");
  jobject o = env->NewObject(object, ctor);
  check(env, "NewObject");
  return o;
}

void JvmHarness::watch(jobject o) {
  callStatic(javaVm, probe, "GcProbe", "watch", "(Ljava/lang/Object;)V", o);
}

bool JvmHarness::watchedCollected() {
  return callStatic<bool>(javaVm, probe, "GcProbe", "collected", "()Z");
}

int JvmHarness::liveJavaThreads() {
  return callStatic<int>(javaVm, probe, "GcProbe", "liveThreads", "()I");
}

int JvmHarness::destroy() { return javaVm->DestroyJavaVM(); }

}  // namespace halvex_test
