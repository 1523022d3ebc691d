#include "bench/shipped_layer.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <system_error>
#include <vector>
#include <mutex>

#include "bench/workload.h"
#include "tools/embedded_jvm/embedded_jvm.h"
#include "tools/standin_host/standin_host.h"

namespace halvex_bench {
namespace {

using embedded_jvm::Local;

constexpr char kLoaderClass[] = "io/zorvan/rte/extension/halvex/bench/ShippedLayer";
constexpr char kHeapCounterClass[] = "io/zorvan/rte/extension/halvex/bench/HeapCounter";

// Events arrive on the layer's own threads, also after the benchmarks end
// and while the process exits, so their record is never destroyed.
struct EventRecord {
  std::atomic<int64_t> results{0};
  std::mutex mutex;
  LayerEvents events;  // under the mutex
  AnswerTimes times;   // under the mutex
};
EventRecord& record() {
  static EventRecord* r = new EventRecord;
  return *r;
}

std::string text(JNIEnv* env, jstring s) {
  if (s == nullptr) return {};
  const char* chars = env->GetStringUTFChars(s, nullptr);
  if (chars == nullptr) {
    env->ExceptionClear();
    return {};
  }
  std::string copy(chars);
  env->ReleaseStringUTFChars(s, chars);
  return copy;
}

// The top-level "type" of a service's message, as far as the benchmarks
// need it: the first "type" member's string.
std::string typeOf(const std::string& message) {
  size_t at = message.find("\"type\"");
  if (at == std::string::npos) return {};
  at = message.find('"', message.find(':', at + 6));
  if (at == std::string::npos) return {};
  const size_t end = message.find('"', at + 1);
  return end == std::string::npos ? std::string() : message.substr(at + 1, end - at - 1);
}

int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void JNICALL fireEvent(JNIEnv* env, jclass, jstring, jstring, jstring key, jstring value) {
  const int64_t at = nowNs();
  const std::string k = text(env, key);
  const std::string type = k == "asr_result" ? typeOf(text(env, value)) : std::string();
  EventRecord& r = record();
  std::lock_guard<std::mutex> lock(r.mutex);
  if (k == "asr_result") {
    r.results.fetch_add(1);
    ++r.events.results;
    if (type == "partial") {
      if (r.times.partials++ == 0) r.times.firstPartialNs = at;
    } else if (type == "final") {
      ++r.times.finals;
      r.times.lastFinalNs = at;
    }
  } else if (k == "error") {
    ++r.events.errors;
    r.events.lastError = text(env, value);
  } else if (k == "asr_closed") {
    ++r.events.closed;
    r.events.lastClosed = text(env, value);
    r.times.closedNs = at;
  }
}

// The result of a static Object(...) call, or null with `thrown` set.
Local<jobject> callStaticObject(JNIEnv* env, jclass cls, const char* name, const char* signature,
                                std::string& thrown, jobject argument) {
  jmethodID method = embedded_jvm::findStaticMethod(env, cls, name, signature, thrown);
  if (method == nullptr) return Local<jobject>(env, nullptr);
  Local<jobject> result(env, env->CallStaticObjectMethod(cls, method, argument));
  thrown = embedded_jvm::takeException(env);
  if (!thrown.empty()) return Local<jobject>(env, nullptr);
  return result;
}

}  // namespace

bool ShippedLayer::load(JNIEnv* env, const std::string& classPath, std::string& error) {
  std::string thrown;
  Local<jclass> loader = embedded_jvm::findClass(env, kLoaderClass, thrown);
  if (!loader) {
    error = "the benchmark's Java classes are missing: " + thrown;
    return false;
  }
  Local<jstring> path(env, env->NewStringUTF(classPath.c_str()));
  Local<jobject> cls = callStaticObject(env, loader.get(), "load",
                                        "(Ljava/lang/String;)Ljava/lang/Class;", thrown, path.get());
  if (!cls) {
    error = "cannot load the shipped Java layer from " + classPath + ": " + thrown;
    return false;
  }
  Local<jobject> control = callStaticObject(env, loader.get(), "control",
                                            "(Ljava/lang/Class;)Ljava/lang/Class;", thrown,
                                            cls.get());
  if (!control) {
    error = "the shipped Java layer has no ExtensionControl: " + thrown;
    return false;
  }
  const JNINativeMethod native{
      const_cast<char*>("nativeFireEvent"),
      const_cast<char*>("(Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;)V"),
      reinterpret_cast<void*>(&fireEvent)};
  if (env->RegisterNatives(static_cast<jclass>(control.get()), &native, 1) != JNI_OK) {
    error = "cannot bind the shipped layer's nativeFireEvent: " + embedded_jvm::takeException(env);
    return false;
  }

  const jclass found = static_cast<jclass>(cls.get());
  const struct {
    jmethodID* method;
    const char* name;
    const char* signature;
  } methods[] = {
      {&initAsrMethod, "initAsr", "(Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;)V"},
      {&startAsrMethod, "startAsr",
       "(Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;"
       "Ljava/lang/String;ZZLjava/lang/String;Ljava/lang/String;)V"},
      {&cancelMethod, "cancelSessions", "(Ljava/lang/String;)V"},
      {&pendingMethod, "pendingAudioMillis", "()J"},
      {&sendAsr, "sendAsrAudioFrame", "(Ljava/nio/ByteBuffer;)V"},
  };
  for (const auto& m : methods) {
    *m.method = embedded_jvm::findStaticMethod(env, found, m.name, m.signature, thrown);
    if (*m.method == nullptr) {
      error = "the shipped Java layer lacks what the benchmarks call: " + thrown;
      return false;
    }
  }
  extrasMethod = env->GetStaticMethodID(found, "setSessionExtras", "(Ljava/lang/String;)V");
  if (extrasMethod == nullptr) env->ExceptionClear();
  movedMethod = env->GetStaticMethodID(found, "networkChanged", "()V");
  if (movedMethod == nullptr) env->ExceptionClear();
  settingsMethod = env->GetStaticMethodID(found, "setLayerSettings", "(Ljava/lang/String;)Z");
  if (settingsMethod == nullptr) env->ExceptionClear();
  helper = static_cast<jclass>(env->NewGlobalRef(found));
  if (helper == nullptr) {
    error = "cannot hold the shipped Java layer: " + embedded_jvm::takeException(env);
    return false;
  }
  return true;
}

bool ShippedLayer::loadPlugin(JNIEnv* env, const std::string& libraryPath, std::string& error) {
  std::string thrown;
  Local<jclass> loader = embedded_jvm::findClass(env, kLoaderClass, thrown);
  jmethodID load =
      loader ? embedded_jvm::findStaticMethod(env, loader.get(), "loadPlugin",
                                              "(Ljava/lang/Class;Ljava/lang/String;)V", thrown)
             : nullptr;
  if (load == nullptr) {
    error = "the benchmark's Java classes are missing: " + thrown;
    return false;
  }
  Local<jstring> path(env, env->NewStringUTF(libraryPath.c_str()));
  env->CallStaticVoidMethod(loader.get(), load, helper, path.get());
  thrown = embedded_jvm::takeException(env);
  if (!thrown.empty()) {
    error = "cannot load " + libraryPath + " beside the shipped layer: " + thrown;
    return false;
  }
  return true;
}

void ShippedLayer::initAsr(JNIEnv* env, const std::string& appkey, const std::string& secret,
                           const std::string& endpoint) {
  Local<jstring> a(env, env->NewStringUTF(appkey.c_str()));
  Local<jstring> s(env, env->NewStringUTF(secret.c_str()));
  Local<jstring> e(env, env->NewStringUTF(endpoint.c_str()));
  env->CallStaticVoidMethod(helper, initAsrMethod, a.get(), s.get(), e.get());
  embedded_jvm::takeException(env);
}

void ShippedLayer::startAsr(JNIEnv* env) {
  const char* texts[] = {"general", "cn", "pcm", "16k", "true", "near", "userid-001"};
  Local<jstring> s[7] = {
      {env, env->NewStringUTF(texts[0])}, {env, env->NewStringUTF(texts[1])},
      {env, env->NewStringUTF(texts[2])}, {env, env->NewStringUTF(texts[3])},
      {env, env->NewStringUTF(texts[4])}, {env, env->NewStringUTF(texts[5])},
      {env, env->NewStringUTF(texts[6])}};
  env->CallStaticVoidMethod(helper, startAsrMethod, s[0].get(), s[1].get(), s[2].get(),
                            s[3].get(), s[4].get(), JNI_TRUE, JNI_TRUE, s[5].get(), s[6].get());
  embedded_jvm::takeException(env);
}

void ShippedLayer::cancelSessions(JNIEnv* env, const char* reason) {
  Local<jstring> r(env, env->NewStringUTF(reason));
  env->CallStaticVoidMethod(helper, cancelMethod, r.get());
  embedded_jvm::takeException(env);
}

jlong ShippedLayer::pendingAudioMillis(JNIEnv* env) {
  const jlong millis = env->CallStaticLongMethod(helper, pendingMethod);
  return embedded_jvm::takeException(env).empty() ? millis : -1;
}

bool ShippedLayer::networkChanged(JNIEnv* env) {
  if (movedMethod == nullptr) return false;
  env->CallStaticVoidMethod(helper, movedMethod);
  return embedded_jvm::takeException(env).empty();
}

bool ShippedLayer::setSessionExtras(JNIEnv* env, const std::string& objectJson) {
  if (extrasMethod == nullptr) return false;
  Local<jstring> json(env, env->NewStringUTF(objectJson.c_str()));
  env->CallStaticVoidMethod(helper, extrasMethod, json.get());
  return embedded_jvm::takeException(env).empty();
}

bool ShippedLayer::setLayerSettings(JNIEnv* env, const std::string& objectJson) {
  if (settingsMethod == nullptr) return false;
  Local<jstring> json(env, env->NewStringUTF(objectJson.c_str()));
  const jboolean taken = env->CallStaticBooleanMethod(helper, settingsMethod, json.get());
  return embedded_jvm::takeException(env).empty() && taken == JNI_TRUE;
}

LayerEvents ShippedLayer::events() {
  EventRecord& r = record();
  std::lock_guard<std::mutex> lock(r.mutex);
  return r.events;
}

int64_t ShippedLayer::results() { return record().results.load(); }

void ShippedLayer::resetAnswerTimes() {
  EventRecord& r = record();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.times = AnswerTimes();
}

AnswerTimes ShippedLayer::answerTimes() {
  EventRecord& r = record();
  std::lock_guard<std::mutex> lock(r.mutex);
  return r.times;
}

namespace {

// A copy of the plug-in in a directory of its own, or empty with `error` set.
std::string copyOfPlugin(std::string& dir, std::string& error) {
  dir = std::filesystem::temp_directory_path().string() + "/halvex-bench-" +
        std::to_string(getpid());
  const std::string copy = dir + "/libZorvanHalvexExtension.so";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (!ec) std::filesystem::copy_file(HALVEX_PLUGIN_PATH, copy, ec);
  if (ec) {
    error = "cannot copy the plug-in: " + ec.message();
    return {};
  }
  return copy;
}

// After a copy's load: its entry's filter, opened from its own factory,
// then the first copy's provider again, for every other benchmark.
zorvan::zorvan_refptr<zorvan::rtc::IAudioFilter> openCopysFilter(size_t entriesBefore,
                                                                std::string& error) {
  const std::vector<standin::Entry> entries = standin::entries();
  if (entries.size() != entriesBefore + 1) {
    error = "the copy of the plug-in registered no entry of its own";
    return nullptr;
  }
  entries.back().factory();
  zorvan::zorvan_refptr<zorvan::rtc::IAudioFilter> filter = openSpeechFilter();
  entries.front().factory();
  if (!filter) error = "the copy of the plug-in made no speech filter";
  return filter;
}

}  // namespace

zorvan::zorvan_refptr<zorvan::rtc::IAudioFilter> shippedPluginFilter(JNIEnv* env, ShippedLayer& layer,
                                                                   std::string& error) {
  static zorvan::zorvan_refptr<zorvan::rtc::IAudioFilter> filter;
  static std::string failed;
  static bool tried = false;
  if (tried) {
    error = failed;
    return filter;
  }
  tried = true;
  std::string dir;
  const std::string copy = copyOfPlugin(dir, failed);
  // The copy registers its own entry; its factory makes its provider,
  // which the control then holds in place of the first copy's.
  const size_t entriesBefore = standin::entries().size();
  if (!copy.empty() && layer.loadPlugin(env, copy, failed)) filter = openCopysFilter(entriesBefore, failed);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);  // mapped, it needs no file
  error = failed;
  return filter;
}

zorvan::zorvan_refptr<zorvan::rtc::IAudioFilter> loadShippedPluginFirst(
    JNIEnv* env, const std::string& classPath, int64_t& loadNs, std::string& error) {
  std::string dir;
  const std::string copy = copyOfPlugin(dir, error);
  if (copy.empty()) return nullptr;
  std::string thrown;
  zorvan::zorvan_refptr<zorvan::rtc::IAudioFilter> filter;
  Local<jclass> loader = embedded_jvm::findClass(env, kLoaderClass, thrown);
  jmethodID makeLoader =
      loader ? embedded_jvm::findStaticMethod(env, loader.get(), "loader",
                                              "(Ljava/lang/String;)Ljava/lang/ClassLoader;", thrown)
             : nullptr;
  jmethodID loadWith =
      loader ? embedded_jvm::findStaticMethod(env, loader.get(), "loadPlugin",
                                              "(Ljava/lang/ClassLoader;Ljava/lang/String;)V", thrown)
             : nullptr;
  if (makeLoader == nullptr || loadWith == nullptr) {
    error = "the benchmark's Java classes are missing: " + thrown;
  } else {
    Local<jstring> path(env, env->NewStringUTF(classPath.c_str()));
    Local<jobject> layerLoader(env, env->CallStaticObjectMethod(loader.get(), makeLoader, path.get()));
    thrown = embedded_jvm::takeException(env);
    Local<jstring> library(env, env->NewStringUTF(copy.c_str()));
    const size_t entriesBefore = standin::entries().size();
    const auto begin = std::chrono::steady_clock::now();
    if (thrown.empty()) env->CallStaticVoidMethod(loader.get(), loadWith, layerLoader.get(), library.get());
    loadNs = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - begin)
                 .count();
    if (thrown.empty()) thrown = embedded_jvm::takeException(env);
    if (!thrown.empty()) {
      error = "cannot load the plug-in beside the shipped layer: " + thrown;
    } else {
      filter = openCopysFilter(entriesBefore, error);
    }
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return filter;
}

jlong javaHeapAllocated(JNIEnv* env) {
  // Looked up once: the call sits around measured runs, never inside them.
  static jclass counter = nullptr;
  static jmethodID method = nullptr;
  std::string thrown;
  if (counter == nullptr) {
    counter = embedded_jvm::findGlobalClass(env, kHeapCounterClass, thrown);
    if (counter == nullptr) return -1;
    method = embedded_jvm::findStaticMethod(env, counter, "allocatedBytes", "()J", thrown);
  }
  if (method == nullptr) return -1;
  const jlong bytes = env->CallStaticLongMethod(counter, method);
  return embedded_jvm::takeException(env).empty() ? bytes : -1;
}

}  // namespace halvex_bench
