#include "jni/halvex_jni_helper.h"

#include <atomic>
#include <memory>
#include <new>

#include "jni/java_helper_contract.h"
#include "jni/jni_refs.h"

namespace zorvan {
namespace rtc {
namespace extension {
namespace {

using zorvan::extension::clearPendingException;
using zorvan::extension::ScopedGlobalRef;
using zorvan::extension::ScopedLocalRef;

// Written only at load and unload; proxies read it on any thread, and
// acquire pairs with the release that published a complete record.
std::atomic<JniClass*> binding{nullptr};

// The last load's outcome, both fields in one word so a reader never sees
// half of one. Relaxed: it publishes nothing else.
std::atomic<uint16_t> lastLoad{0};

// Where each method of the contract goes, in the contract's order; the
// first one missing drops the binding.
constexpr jmethodID JniClass::*kFields[] = {
    &JniClass::initAsr,  &JniClass::startAsr,  &JniClass::stopAsr,  &JniClass::sendAsrAudioFrame,
    &JniClass::initEval, &JniClass::startEval, &JniClass::stopEval, &JniClass::sendEvalAudioFrame,
};
static_assert(sizeof(kFields) / sizeof(kFields[0]) == kJavaHelperMethodCount,
              "one field per method of the contract");

}  // namespace

LoadOutcome HalvexJniHelper::initJNIClass(JNIEnv* env) {
  if (env == nullptr) return {Unbound::kNoEnvironment};
  if (binding.load(std::memory_order_acquire) != nullptr) return {};
  // A failed lookup leaves NoClassDefFoundError or NoSuchMethodError pending;
  // left there, it would make the VM's load of the library fail.
  ScopedLocalRef<jclass> found(env, env->FindClass(kJavaHelperClass));
  if (clearPendingException(env) || !found) return {Unbound::kNoHelperClass};
  ScopedGlobalRef<jclass> helperClass(env, found.get());
  if (clearPendingException(env) || !helperClass) return {Unbound::kNoClassReference};

  std::unique_ptr<JniClass> record(new (std::nothrow) JniClass{});
  if (record == nullptr) return {Unbound::kOutOfMemory};
  for (size_t i = 0; i < kJavaHelperMethodCount; ++i) {
    const JavaHelperMethod& m = kJavaHelperMethods[i];
    jmethodID id = env->GetStaticMethodID(helperClass.get(), m.name, m.signature);
    if (clearPendingException(env) || id == nullptr) {
      return {Unbound::kNoMethod, static_cast<uint8_t>(i)};
    }
    (*record).*kFields[i] = id;
  }
  record->helperClass = helperClass.release();
  binding.store(record.release(), std::memory_order_release);
  return {};
}

void HalvexJniHelper::releaseJNIClass(JNIEnv* env) {
  std::unique_ptr<JniClass> record(binding.exchange(nullptr, std::memory_order_acq_rel));
  if (record != nullptr && env != nullptr) env->DeleteGlobalRef(record->helperClass);
}

const JniClass* HalvexJniHelper::getJniClass() {
  return binding.load(std::memory_order_acquire);
}

void HalvexJniHelper::setLoadOutcome(LoadOutcome outcome) {
  lastLoad.store(static_cast<uint16_t>(static_cast<uint16_t>(outcome.why) | outcome.method << 8),
                 std::memory_order_relaxed);
}

LoadOutcome HalvexJniHelper::loadOutcome() {
  const uint16_t packed = lastLoad.load(std::memory_order_relaxed);
  return {static_cast<Unbound>(packed & 0xFF), static_cast<uint8_t>(packed >> 8)};
}

}  // namespace extension
}  // namespace rtc
}  // namespace zorvan
