#include "jni/halvex_websocket.h"

#include <cstdio>
#include <tuple>

#include "host/extension_entry.h"
#include "jni/bridge_call.h"
#include "jni/halvex_jni_helper.h"
#include "jni/java_helper_contract.h"
#include "jni/jni_helper.h"
#include "jni/jni_refs.h"
#include "jni/service_feeder.h"

namespace zorvan {
namespace rtc {
namespace extension {
namespace {

using zorvan::extension::BridgeCall;
using zorvan::extension::clearPendingException;
using zorvan::extension::JniHelper;
using zorvan::extension::LocalArgs;

// A frame's 16-bit samples, `bytes` long, wrapped in place.
struct Frame {
  short* data;
  int bytes;
};

// The Java form of each argument kind. A string or a buffer is a new local
// reference, kept and later deleted by `refs`; a boolean is a plain value.
jstring toJava(LocalArgs& refs, const char* text) { return refs.string(text); }
jboolean toJava(LocalArgs&, bool b) { return b ? JNI_TRUE : JNI_FALSE; }
jobject toJava(LocalArgs& refs, Frame f) {
  return refs.directBuffer(f.data, static_cast<jlong>(f.bytes));
}
// Any other type (an int that would pass as a boolean) does not compile.
template <typename T>
void toJava(LocalArgs&, T) = delete;

// One call of the bound helper method `which` with `args`, on the calling
// thread, inside the unload guard. Every proxy operation goes through here:
// - not loaded, no environment, not bound, or an argument that cannot be
//   made: nothing reaches Java, and no exception is left pending;
// - the Java arguments are made in the order of the call and deleted after
//   it; classes and methods come from the binding, never from a lookup;
// - a helper method that throws must not leave the exception on a thread
//   that calls JNI again (the audio thread does, every frame), so it is
//   cleared; the library logs nothing.
template <typename... Args>
void callHelper(jmethodID JniClass::*which, Args... args) {
  // Not loaded: out before the guard, which costs two atomic updates.
  if (JniHelper::getJniHelper() == nullptr) return;
  BridgeCall guard;
  if (!guard.enter()) return;
  // Read again inside the guard: only now can it not be freed under us.
  JniHelper* helper = JniHelper::getJniHelper();
  if (helper == nullptr) return;
  JNIEnv* env = helper->attachCurrentThread();
  if (env == nullptr) return;
  const JniClass* binding = HalvexJniHelper::getJniClass();
  if (binding == nullptr || binding->*which == nullptr) return;

  LocalArgs refs(env);
  // A braced list runs left to right, so the references are made in order.
  const std::tuple<decltype(toJava(refs, args))...> javaArgs{toJava(refs, args)...};
  if (!refs.ok()) return;
  std::apply(
      [&](auto... a) { env->CallStaticVoidMethod(binding->helperClass, binding->*which, a...); },
      javaArgs);
  clearPendingException(env);
}

// Why the last load left the library unbound, as one line.
void describe(LoadOutcome outcome, char* out, size_t size) {
  switch (outcome.why) {
    case Unbound::kNoThreadKey:
      std::snprintf(out, size, "it could not make its thread keys (pthread_key_create failed)");
      return;
    case Unbound::kOutOfMemory:
      std::snprintf(out, size, "it ran out of native memory");
      return;
    case Unbound::kNoEnvironment:
      std::snprintf(out, size, "the loading thread had no JNI environment");
      return;
    case Unbound::kNoHelperClass:
      std::snprintf(out, size, "%s could not be found by the class loader of the class that loaded it",
                    kJavaHelperClass);
      return;
    case Unbound::kNoClassReference:
      std::snprintf(out, size, "the VM gave no global reference to %s", kJavaHelperClass);
      return;
    case Unbound::kNoMethod: {
      const JavaHelperMethod& m = kJavaHelperMethods[outcome.method % kJavaHelperMethodCount];
      std::snprintf(out, size, "%s has no static method %s%s", kJavaHelperClass, m.name, m.signature);
      return;
    }
    case Unbound::kNo:
      break;
  }
  std::snprintf(out, size, "unknown");
}

// A command while the last load left the library unbound: nothing reaches
// Java, and the app hears why through the host's event relay, which needs
// no Java. On the calling thread, during the command; its status stays
// what it was. Frames say nothing: they would say it a hundred times a
// second.
void reportUnbound(const char* service) {
  const LoadOutcome outcome = HalvexJniHelper::loadOutcome();
  if (outcome.why == Unbound::kNo) return;
  zorvan::rtc::IExtensionControl* control = getZorvanExtensionControl();
  if (control == nullptr) return;
  // On the stack: the texts are bounded (the longest signature is 140
  // bytes) and need no escaping.
  char why[320];
  describe(outcome, why, sizeof why);
  char value[480];
  std::snprintf(value, sizeof value,
                "{\"service\":\"%s\",\"message\":\"the plug-in is not bound to the Java layer, so "
                "nothing reaches the service: when it was loaded, %s\",\"cause\":\"unbound\"}",
                service, why);
  control->fireEvent(kHalvexProviderName, kAsrEvalExtensionName, "error", value);
}

// One of the two services: who feeds it (process-wide, as the Java
// layer's services are), and its name in events.
struct Service {
  ServiceFeeder feeder;
  const char* name;
};
Service asrService{{}, "asr"};
Service evalService{{}, "eval"};

// An init, start or stop of `service`; from it on `next` feeds the service
// (the starting proxy, or null).
template <typename... Args>
void command(Service& service, const void* next, jmethodID JniClass::*which, Args... args) {
  service.feeder.handTo(next);
  if (JniHelper::getJniHelper() == nullptr) return reportUnbound(service.name);
  callHelper(which, args...);
}

// A frame of `proxy`'s, sent only while it feeds the service. A negative
// length, or a null buffer with bytes in it, describes no memory: nothing is
// sent, and the guard is not even entered.
void sendFrame(Service& service, const void* proxy, jmethodID JniClass::*which, short* data,
               int length) {
  if (length < 0 || (data == nullptr && length != 0)) return;
  // Not loaded: there is nothing to feed, and the frame costs what it did.
  if (JniHelper::getJniHelper() == nullptr) return;
  if (!service.feeder.frameMayGo(proxy)) return;
  callHelper(which, Frame{data, length});
  service.feeder.frameDone();
}

}  // namespace

HalvexAsrWebSocketAndroid::~HalvexAsrWebSocketAndroid() { asrService.feeder.forget(this); }

void HalvexAsrWebSocketAndroid::init(const char* appkey, const char* secret,
                                     const char* host) {
  command(asrService, nullptr, &JniClass::initAsr, appkey, secret, host);
}

void HalvexAsrWebSocketAndroid::start(const char* domain, const char* lang,
                                      const char* format, const char* sample,
                                      const char* variable, bool punctuation,
                                      bool post_proc, const char* acoustic_setting,
                                      const char* user_id) {
  command(asrService, this, &JniClass::startAsr, domain, lang, format, sample, variable,
          punctuation, post_proc, acoustic_setting, user_id);
}

void HalvexAsrWebSocketAndroid::stop() { command(asrService, nullptr, &JniClass::stopAsr); }

void HalvexAsrWebSocketAndroid::send(short* data, int /*offset*/, int length) {
  sendFrame(asrService, this, &JniClass::sendAsrAudioFrame, data, length);
}

HalvexEvalWebSocketAndroid::~HalvexEvalWebSocketAndroid() { evalService.feeder.forget(this); }

void HalvexEvalWebSocketAndroid::init(const char* host) {
  command(evalService, nullptr, &JniClass::initEval, host);
}

void HalvexEvalWebSocketAndroid::start(const char* mode, const char* displayText,
                                       const char* appkey, const char* audioFormat,
                                       const char* eof, const char* scoreCoefficient,
                                       const char* userID, const char* /*unused*/,
                                       const char* language) {
  // The Java method's own order.
  command(evalService, this, &JniClass::startEval, mode, language, appkey, userID,
          scoreCoefficient, audioFormat, displayText, eof);
}

void HalvexEvalWebSocketAndroid::stop() { command(evalService, nullptr, &JniClass::stopEval); }

void HalvexEvalWebSocketAndroid::send(short* data, int /*offset*/, int length) {
  sendFrame(evalService, this, &JniClass::sendEvalAudioFrame, data, length);
}

}  // namespace extension
}  // namespace rtc
}  // namespace zorvan
