// The fake VM's JavaVM table: environments, attaching and detaching.
#include "tests/support/fake_jni_state.h"

namespace halvex_test {
namespace fake_jni_detail {
namespace {

const char* const kVmSlotNames[] = {
    "reserved0", "reserved1", "reserved2", "DestroyJavaVM", "AttachCurrentThread",
    "DetachCurrentThread", "GetEnv", "AttachCurrentThreadAsDaemon",
};

template <size_t N>
[[noreturn]] void missingVmFunction() {
  std::fprintf(stderr, "fake JNI: JavaVM function %s is not modelled\n", kVmSlotNames[N]);
  std::abort();
}

template <size_t N>
struct VmFiller {
  static void* get() { return reinterpret_cast<void*>(&missingVmFunction<N>); }
};

bool knownVersion(jint v) {
  return v == JNI_VERSION_1_1 || v == JNI_VERSION_1_2 || v == JNI_VERSION_1_4 ||
         v == JNI_VERSION_1_6 || v == JNI_VERSION_1_8;
}

jint JNICALL GetEnv(JavaVM* vm, void** penv, jint version) {
  FakeJvm::State& s = stateOf(vm);
  Lock lock(s.mutex);
  *penv = nullptr;
  Thread* t = s.current();
  if (t == nullptr) return JNI_EDETACHED;
  if (!knownVersion(version)) return JNI_EVERSION;
  if (s.failsNow("GetEnv")) return JNI_ENOMEM;
  *penv = &t->env->env;
  return JNI_OK;
}
jint JNICALL AttachCurrentThread(JavaVM* vm, void** penv, void* /*args*/) {
  FakeJvm::State& s = stateOf(vm);
  Lock lock(s.mutex);
  if (Thread* t = s.current()) {
    ++s.redundantAttaches;
    *penv = &t->env->env;
    return JNI_OK;
  }
  if (s.attachFails) {
    *penv = nullptr;
    return JNI_ERR;
  }
  ++s.attaches;
  *penv = attachLocked(s, false);
  return JNI_OK;
}

jint JNICALL DetachCurrentThread(JavaVM* vm) {
  FakeJvm::State& s = stateOf(vm);
  Lock lock(s.mutex);
  auto it = s.threads.find(pthread_self());
  if (it == s.threads.end()) {
    s.breach("DetachCurrentThread on a thread that is not attached");
    return JNI_OK;
  }
  if (it->second.vmOwned) {
    s.breach("DetachCurrentThread on a thread the VM attached itself");
    return JNI_OK;
  }
  ++s.detaches;
  // Detaching frees the thread's local references, as the VM does.
  for (auto r = s.refs.begin(); r != s.refs.end();) {
    if (!r->second.global && r->second.thread == pthread_self()) {
      r = s.refs.erase(r);
    } else {
      ++r;
    }
  }
  s.retiredEnvs.push_back(std::move(it->second.env));
  s.threads.erase(it);
  return JNI_OK;
}

}  // namespace

const JNIInvokeInterface_* vmTable() {
  static const JNIInvokeInterface_ table = [] {
    constexpr size_t n = sizeof(JNIInvokeInterface_) / sizeof(void*);
    JNIInvokeInterface_ t =
        tableOfMissing<JNIInvokeInterface_, VmFiller>(std::make_index_sequence<n>());
    t.GetEnv = GetEnv;
    t.AttachCurrentThread = AttachCurrentThread;
    t.DetachCurrentThread = DetachCurrentThread;
    return t;
  }();
  return &table;
}

JNIEnv* attachLocked(FakeJvm::State& s, bool vmOwned) {
  Thread& t = s.threads[pthread_self()];
  t.env.reset(new EnvBox{JNIEnv{}, &s, pthread_self()});
  t.env->env.functions = envTable();
  t.vmOwned = vmOwned;
  t.serial = s.nextThread++;
  return &t.env->env;
}

}  // namespace fake_jni_detail
}  // namespace halvex_test
