#include "jni/halvex_websocket.h"

#include "jni/halvex_jni_helper.h"
#include "jni/jni_helper.h"
#include "jni/jni_refs.h"

namespace zorvan {
namespace rtc {
namespace extension {
namespace {

using zorvan::extension::clearPendingException;
using zorvan::extension::JniHelper;
using zorvan::extension::LocalArgs;

// One bound helper method and the calling thread's environment, or nothing.
struct JavaMethod {
  JNIEnv* env = nullptr;
  jclass helperClass = nullptr;
  jmethodID method = nullptr;

  explicit operator bool() const { return method != nullptr; }

  // A helper method that throws must not leave the exception on a thread
  // that calls JNI again (the audio thread does, every frame).
  template <typename... Args>
  void call(Args... args) const {
    env->CallStaticVoidMethod(helperClass, method, args...);
    clearPendingException(env);
  }
};

JavaMethod bound(jmethodID JniClass::*which) {
  JniHelper* helper = JniHelper::getJniHelper();
  if (helper == nullptr) return {};
  JNIEnv* env = helper->attachCurrentThread();
  if (env == nullptr) return {};
  const JniClass* binding = HalvexJniHelper::getJniClass();
  if (binding == nullptr || binding->*which == nullptr) return {};
  return {env, binding->helperClass, binding->*which};
}

jboolean javaBoolean(bool b) { return b ? JNI_TRUE : JNI_FALSE; }

// The frame's bytes in place, capacity `length`. A negative length, or a
// null buffer with bytes in it, describes no memory: nothing is sent.
void sendFrame(jmethodID JniClass::*which, short* data, int length) {
  if (length < 0 || (data == nullptr && length != 0)) return;
  JavaMethod m = bound(which);
  if (!m) return;
  LocalArgs args(m.env);
  jobject frame = args.directBuffer(data, static_cast<jlong>(length));
  if (!args.ok()) return;
  m.call(frame);
}

}  // namespace

void HalvexAsrWebSocketAndroid::init(const char* appkey, const char* secret,
                                     const char* host) {
  JavaMethod m = bound(&JniClass::initAsr);
  if (!m) return;
  LocalArgs args(m.env);
  jstring a = args.string(appkey);
  jstring s = args.string(secret);
  jstring h = args.string(host);
  if (!args.ok()) return;
  m.call(a, s, h);
}

void HalvexAsrWebSocketAndroid::start(const char* domain, const char* lang,
                                      const char* format, const char* sample,
                                      const char* variable, bool punctuation,
                                      bool post_proc, const char* acoustic_setting,
                                      const char* user_id) {
  JavaMethod m = bound(&JniClass::startAsr);
  if (!m) return;
  LocalArgs args(m.env);
  jstring s1 = args.string(domain);
  jstring s2 = args.string(lang);
  jstring s3 = args.string(format);
  jstring s4 = args.string(sample);
  jstring s5 = args.string(variable);
  jstring s8 = args.string(acoustic_setting);
  jstring s9 = args.string(user_id);
  if (!args.ok()) return;
  m.call(s1, s2, s3, s4, s5, javaBoolean(punctuation), javaBoolean(post_proc), s8, s9);
}

void HalvexAsrWebSocketAndroid::stop() {
  JavaMethod m = bound(&JniClass::stopAsr);
  if (m) m.call();
}

void HalvexAsrWebSocketAndroid::send(short* data, int /*offset*/, int length) {
  sendFrame(&JniClass::sendAsrAudioFrame, data, length);
}

void HalvexEvalWebSocketAndroid::init(const char* host) {
  JavaMethod m = bound(&JniClass::initEval);
  if (!m) return;
  LocalArgs args(m.env);
  jstring h = args.string(host);
  if (!args.ok()) return;
  m.call(h);
}

void HalvexEvalWebSocketAndroid::start(const char* p1, const char* p2, const char* p3,
                                       const char* p4, const char* p5, const char* p6,
                                       const char* p7, const char* /*p8*/,
                                       const char* p9) {
  JavaMethod m = bound(&JniClass::startEval);
  if (!m) return;
  // The Java method's order: mode, language, app key, user ID, score
  // coefficient, audio format, display text, end marker.
  LocalArgs args(m.env);
  jstring mode = args.string(p1);
  jstring language = args.string(p9);
  jstring appkey = args.string(p3);
  jstring userId = args.string(p7);
  jstring coefficient = args.string(p6);
  jstring format = args.string(p4);
  jstring displayText = args.string(p2);
  jstring eof = args.string(p5);
  if (!args.ok()) return;
  m.call(mode, language, appkey, userId, coefficient, format, displayText, eof);
}

void HalvexEvalWebSocketAndroid::stop() {
  JavaMethod m = bound(&JniClass::stopEval);
  if (m) m.call();
}

void HalvexEvalWebSocketAndroid::send(short* data, int /*offset*/, int length) {
  sendFrame(&JniClass::sendEvalAudioFrame, data, length);
}

}  // namespace extension
}  // namespace rtc
}  // namespace zorvan
