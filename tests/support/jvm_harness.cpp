#include "tests/support/jvm_harness.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <utility>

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

// A static void method of (String provider, String extension, String key,
// String value), the shape of every event entry point.
void callWithEvent(JavaVM* vm, jclass cls, const char* method, const char* what,
                   const char* provider, const char* extension, const char* key,
                   const char* value) {
  ThreadEnv te(vm);
  JNIEnv* env = te.env;
  Local p(env, newString(env, provider));
  Local e(env, newString(env, extension));
  Local k(env, newString(env, key));
  Local v(env, newString(env, value));
  jmethodID fire = staticMethod(
      env, cls, method,
      "(Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;)V");
  env->CallStaticVoidMethod(cls, fire, p.get(), e.get(), k.get(), v.get());
  check(env, what);
}

jstring newString(JNIEnv* env, const std::u16string* text) {
  if (text == nullptr) return nullptr;
  jstring s = env->NewString(reinterpret_cast<const jchar*>(text->data()),
                             static_cast<jsize>(text->size()));
  check(env, "NewString");
  return s;
}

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
  ThreadEnv te(javaVm);
  te.env->CallStaticVoidMethod(recorder, staticMethod(te.env, recorder, "clear", "()V"));
  check(te.env, "Recorder.clear");
}

void JvmHarness::throwFrom(const std::string& method, bool enabled) {
  ThreadEnv te(javaVm);
  Local name(te.env, newString(te.env, method.c_str()));
  te.env->CallStaticVoidMethod(
      recorder, staticMethod(te.env, recorder, "throwFrom", "(Ljava/lang/String;Z)V"),
      name.get(), enabled ? JNI_TRUE : JNI_FALSE);
  check(te.env, "Recorder.throwFrom");
}

void JvmHarness::sleepIn(const std::string& method, int ms) {
  ThreadEnv te(javaVm);
  Local name(te.env, newString(te.env, method.c_str()));
  te.env->CallStaticVoidMethod(
      recorder, staticMethod(te.env, recorder, "sleepIn", "(Ljava/lang/String;I)V"),
      name.get(), static_cast<jint>(ms));
  check(te.env, "Recorder.sleepIn");
}

void JvmHarness::parkIn(const std::string& method) {
  ThreadEnv te(javaVm);
  Local name(te.env, newString(te.env, method.c_str()));
  te.env->CallStaticVoidMethod(
      recorder, staticMethod(te.env, recorder, "parkIn", "(Ljava/lang/String;)V"),
      name.get());
  check(te.env, "Recorder.parkIn");
}

bool JvmHarness::awaitParked(int calls, int ms) {
  ThreadEnv te(javaVm);
  jboolean r = te.env->CallStaticBooleanMethod(
      recorder, staticMethod(te.env, recorder, "awaitParked", "(II)Z"),
      static_cast<jint>(calls), static_cast<jint>(ms));
  check(te.env, "Recorder.awaitParked");
  return r != JNI_FALSE;
}

int JvmHarness::parkedCalls() {
  ThreadEnv te(javaVm);
  jint n = te.env->CallStaticIntMethod(
      recorder, staticMethod(te.env, recorder, "parkedCalls", "()I"));
  check(te.env, "Recorder.parkedCalls");
  return n;
}

void JvmHarness::releaseParked() {
  ThreadEnv te(javaVm);
  te.env->CallStaticVoidMethod(recorder,
                               staticMethod(te.env, recorder, "releaseParked", "()V"));
  check(te.env, "Recorder.releaseParked");
}

void JvmHarness::resetHelper() {
  ThreadEnv te(javaVm);
  te.env->CallStaticVoidMethod(recorder, staticMethod(te.env, recorder, "reset", "()V"));
  check(te.env, "Recorder.reset");
}

void JvmHarness::fireEvent(const char* provider, const char* extension, const char* key,
                           const char* value) {
  callWithEvent(javaVm, control, "nativeFireEvent", "ExtensionControl.nativeFireEvent",
                provider, extension, key, value);
}

void JvmHarness::fireEventOnJavaThread(const char* provider, const char* extension,
                                       const char* key, const char* value) {
  callWithEvent(javaVm, firer, "fireOnNewThread", "EventFirer.fireOnNewThread", provider,
                extension, key, value);
}

void JvmHarness::fireUtf16EventOnJavaThread(const std::u16string* provider,
                                            const std::u16string* extension,
                                            const std::u16string* key,
                                            const std::u16string* value) {
  ThreadEnv te(javaVm);
  JNIEnv* env = te.env;
  Local p(env, newString(env, provider));
  Local e(env, newString(env, extension));
  Local k(env, newString(env, key));
  Local v(env, newString(env, value));
  jmethodID fire = staticMethod(
      env, firer, "fireOnNewThread",
      "(Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;)V");
  env->CallStaticVoidMethod(firer, fire, p.get(), e.get(), k.get(), v.get());
  check(env, "EventFirer.fireOnNewThread");
}

void JvmHarness::fireEventsFromJavaThreads(const char* provider, const char* extension,
                                           int threads, int eachThread) {
  ThreadEnv te(javaVm);
  JNIEnv* env = te.env;
  Local p(env, newString(env, provider));
  Local e(env, newString(env, extension));
  jmethodID fire = staticMethod(env, firer, "fireFromThreads",
                                "(Ljava/lang/String;Ljava/lang/String;II)V");
  env->CallStaticVoidMethod(firer, fire, p.get(), e.get(), static_cast<jint>(threads),
                            static_cast<jint>(eachThread));
  check(env, "EventFirer.fireFromThreads");
}

void JvmHarness::initializeContext(jobject context) {
  ThreadEnv te(javaVm);
  jmethodID init =
      staticMethod(te.env, manager, "nativeInitialize", "(Ljava/lang/Object;)V");
  te.env->CallStaticVoidMethod(manager, init, context);
  check(te.env, "ExtensionManager.nativeInitialize");
}

std::string JvmHarness::loadPluginInOwnLoader(bool seesClassPath) {
  ThreadEnv te(javaVm);
  JNIEnv* env = te.env;
  Local jar(env, newString(env, HALVEX_TEST_OWN_LOADER_JAR));
  Local path(env, newString(env, pluginPath()));
  env->CallStaticVoidMethod(
      ownLoader,
      staticMethod(env, ownLoader, "load", "(Ljava/lang/String;Ljava/lang/String;Z)V"),
      jar.get(), path.get(), seesClassPath ? JNI_TRUE : JNI_FALSE);
  return takeException(env);
}

void JvmHarness::dropOwnLoader() {
  ThreadEnv te(javaVm);
  te.env->CallStaticVoidMethod(ownLoader, staticMethod(te.env, ownLoader, "drop", "()V"));
  check(te.env, "OwnLoader.drop");
}

bool JvmHarness::ownLoaderCollected() {
  ThreadEnv te(javaVm);
  jboolean r = te.env->CallStaticBooleanMethod(
      ownLoader, staticMethod(te.env, ownLoader, "collected", "()Z"));
  check(te.env, "OwnLoader.collected");
  return r != JNI_FALSE;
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
  ThreadEnv te(javaVm);
  te.env->CallStaticVoidMethod(
      probe, staticMethod(te.env, probe, "watch", "(Ljava/lang/Object;)V"), o);
  check(te.env, "GcProbe.watch");
}

bool JvmHarness::watchedCollected() {
  ThreadEnv te(javaVm);
  jboolean r = te.env->CallStaticBooleanMethod(
      probe, staticMethod(te.env, probe, "collected", "()Z"));
  check(te.env, "GcProbe.collected");
  return r != JNI_FALSE;
}

int JvmHarness::liveJavaThreads() {
  ThreadEnv te(javaVm);
  jint n = te.env->CallStaticIntMethod(
      probe, staticMethod(te.env, probe, "liveThreads", "()I"));
  check(te.env, "GcProbe.liveThreads");
  return n;
}

int JvmHarness::destroy() { return javaVm->DestroyJavaVM(); }

}  // namespace halvex_test
