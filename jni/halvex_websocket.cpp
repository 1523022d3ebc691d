#include "jni/halvex_websocket.h"

#include "jni/halvex_jni_helper.h"
#include "jni/jni_helper.h"
#include "jni/jni_refs.h"

namespace zorvan {
namespace rtc {
namespace extension {
namespace {

using zorvan::extension::BridgeCall;
using zorvan::extension::clearPendingException;
using zorvan::extension::JniHelper;
using zorvan::extension::LocalArgs;

// One bound helper method and the calling thread's environment, or nothing.
// Lives for the whole operation, which an unload waits out.
class JavaMethod {
 public:
  explicit JavaMethod(jmethodID JniClass::*which) {
    // Not loaded: out before the guard, which costs two atomic updates.
    if (JniHelper::getJniHelper() == nullptr || !guard.enter()) return;
    // Read again inside the guard: only now can it not be freed under us.
    JniHelper* helper = JniHelper::getJniHelper();
    if (helper == nullptr) return;
    env = helper->attachCurrentThread();
    if (env == nullptr) return;
    const JniClass* binding = HalvexJniHelper::getJniClass();
    if (binding == nullptr || binding->*which == nullptr) return;
    helperClass = binding->helperClass;
    method = binding->*which;
  }

  explicit operator bool() const { return method != nullptr; }
  JNIEnv* jniEnv() const { return env; }

  // A helper method that throws must not leave the exception on a thread
  // that calls JNI again (the audio thread does, every frame).
  template <typename... Args>
  void call(Args... args) const {
    env->CallStaticVoidMethod(helperClass, method, args...);
    clearPendingException(env);
  }

 private:
  BridgeCall guard;
  JNIEnv* env = nullptr;
  jclass helperClass = nullptr;
  jmethodID method = nullptr;
};

jboolean javaBoolean(bool b) { return b ? JNI_TRUE : JNI_FALSE; }

// The frame's bytes in place, capacity `length`. A negative length, or a
// null buffer with bytes in it, describes no memory: nothing is sent.
void sendFrame(jmethodID JniClass::*which, short* data, int length) {
  if (length < 0 || (data == nullptr && length != 0)) return;
  JavaMethod m(which);
  if (!m) return;
  LocalArgs args(m.jniEnv());
  jobject frame = args.directBuffer(data, static_cast<jlong>(length));
  if (!args.ok()) return;
  m.call(frame);
}

}  // namespace

void HalvexAsrWebSocketAndroid::init(const char* appkey, const char* secret,
                                     const char* host) {
  JavaMethod m(&JniClass::initAsr);
  if (!m) return;
  LocalArgs args(m.jniEnv());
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
  JavaMethod m(&JniClass::startAsr);
  if (!m) return;
  LocalArgs args(m.jniEnv());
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
  JavaMethod m(&JniClass::stopAsr);
  if (m) m.call();
}

void HalvexAsrWebSocketAndroid::send(short* data, int /*offset*/, int length) {
  sendFrame(&JniClass::sendAsrAudioFrame, data, length);
}

void HalvexEvalWebSocketAndroid::init(const char* host) {
  JavaMethod m(&JniClass::initEval);
  if (!m) return;
  LocalArgs args(m.jniEnv());
  jstring h = args.string(host);
  if (!args.ok()) return;
  m.call(h);
}

void HalvexEvalWebSocketAndroid::start(const char* p1, const char* p2, const char* p3,
                                       const char* p4, const char* p5, const char* p6,
                                       const char* p7, const char* /*p8*/,
                                       const char* p9) {
  JavaMethod m(&JniClass::startEval);
  if (!m) return;
  // The Java method's order: mode, language, app key, user ID, score
  // coefficient, audio format, display text, end marker.
  LocalArgs args(m.jniEnv());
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
  JavaMethod m(&JniClass::stopEval);
  if (m) m.call();
}

void HalvexEvalWebSocketAndroid::send(short* data, int /*offset*/, int length) {
  sendFrame(&JniClass::sendEvalAudioFrame, data, length);
}

}  // namespace extension
}  // namespace rtc
}  // namespace zorvan
