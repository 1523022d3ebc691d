// The fake VM's JNIEnv table: classes, exceptions, references and the
// Call...Method family; every other slot aborts naming itself.
#include "tests/support/fake_jni_state.h"

namespace halvex_test {
namespace fake_jni_detail {
namespace {

// Names of the JNIEnv table slots, in the order of jni.h, for the message of
// a function the fake does not model.
const char* const kEnvSlotNames[] = {
    "reserved0", "reserved1", "reserved2", "reserved3", "GetVersion", "DefineClass",
    "FindClass", "FromReflectedMethod", "FromReflectedField", "ToReflectedMethod",
    "GetSuperclass", "IsAssignableFrom", "ToReflectedField", "Throw", "ThrowNew",
    "ExceptionOccurred", "ExceptionDescribe", "ExceptionClear", "FatalError",
    "PushLocalFrame", "PopLocalFrame", "NewGlobalRef", "DeleteGlobalRef",
    "DeleteLocalRef", "IsSameObject", "NewLocalRef", "EnsureLocalCapacity",
    "AllocObject", "NewObject", "NewObjectV", "NewObjectA", "GetObjectClass",
    "IsInstanceOf", "GetMethodID", "CallObjectMethod", "CallObjectMethodV",
    "CallObjectMethodA", "CallBooleanMethod", "CallBooleanMethodV",
    "CallBooleanMethodA", "CallByteMethod", "CallByteMethodV", "CallByteMethodA",
    "CallCharMethod", "CallCharMethodV", "CallCharMethodA", "CallShortMethod",
    "CallShortMethodV", "CallShortMethodA", "CallIntMethod", "CallIntMethodV",
    "CallIntMethodA", "CallLongMethod", "CallLongMethodV", "CallLongMethodA",
    "CallFloatMethod", "CallFloatMethodV", "CallFloatMethodA", "CallDoubleMethod",
    "CallDoubleMethodV", "CallDoubleMethodA", "CallVoidMethod", "CallVoidMethodV",
    "CallVoidMethodA", "CallNonvirtualObjectMethod", "CallNonvirtualObjectMethodV",
    "CallNonvirtualObjectMethodA", "CallNonvirtualBooleanMethod",
    "CallNonvirtualBooleanMethodV", "CallNonvirtualBooleanMethodA",
    "CallNonvirtualByteMethod", "CallNonvirtualByteMethodV",
    "CallNonvirtualByteMethodA", "CallNonvirtualCharMethod",
    "CallNonvirtualCharMethodV", "CallNonvirtualCharMethodA",
    "CallNonvirtualShortMethod", "CallNonvirtualShortMethodV",
    "CallNonvirtualShortMethodA", "CallNonvirtualIntMethod",
    "CallNonvirtualIntMethodV", "CallNonvirtualIntMethodA",
    "CallNonvirtualLongMethod", "CallNonvirtualLongMethodV",
    "CallNonvirtualLongMethodA", "CallNonvirtualFloatMethod",
    "CallNonvirtualFloatMethodV", "CallNonvirtualFloatMethodA",
    "CallNonvirtualDoubleMethod", "CallNonvirtualDoubleMethodV",
    "CallNonvirtualDoubleMethodA", "CallNonvirtualVoidMethod",
    "CallNonvirtualVoidMethodV", "CallNonvirtualVoidMethodA", "GetFieldID",
    "GetObjectField", "GetBooleanField", "GetByteField", "GetCharField",
    "GetShortField", "GetIntField", "GetLongField", "GetFloatField",
    "GetDoubleField", "SetObjectField", "SetBooleanField", "SetByteField",
    "SetCharField", "SetShortField", "SetIntField", "SetLongField", "SetFloatField",
    "SetDoubleField", "GetStaticMethodID", "CallStaticObjectMethod",
    "CallStaticObjectMethodV", "CallStaticObjectMethodA", "CallStaticBooleanMethod",
    "CallStaticBooleanMethodV", "CallStaticBooleanMethodA", "CallStaticByteMethod",
    "CallStaticByteMethodV", "CallStaticByteMethodA", "CallStaticCharMethod",
    "CallStaticCharMethodV", "CallStaticCharMethodA", "CallStaticShortMethod",
    "CallStaticShortMethodV", "CallStaticShortMethodA", "CallStaticIntMethod",
    "CallStaticIntMethodV", "CallStaticIntMethodA", "CallStaticLongMethod",
    "CallStaticLongMethodV", "CallStaticLongMethodA", "CallStaticFloatMethod",
    "CallStaticFloatMethodV", "CallStaticFloatMethodA", "CallStaticDoubleMethod",
    "CallStaticDoubleMethodV", "CallStaticDoubleMethodA", "CallStaticVoidMethod",
    "CallStaticVoidMethodV", "CallStaticVoidMethodA", "GetStaticFieldID",
    "GetStaticObjectField", "GetStaticBooleanField", "GetStaticByteField",
    "GetStaticCharField", "GetStaticShortField", "GetStaticIntField",
    "GetStaticLongField", "GetStaticFloatField", "GetStaticDoubleField",
    "SetStaticObjectField", "SetStaticBooleanField", "SetStaticByteField",
    "SetStaticCharField", "SetStaticShortField", "SetStaticIntField",
    "SetStaticLongField", "SetStaticFloatField", "SetStaticDoubleField", "NewString",
    "GetStringLength", "GetStringChars", "ReleaseStringChars", "NewStringUTF",
    "GetStringUTFLength", "GetStringUTFChars", "ReleaseStringUTFChars",
    "GetArrayLength", "NewObjectArray", "GetObjectArrayElement",
    "SetObjectArrayElement", "NewBooleanArray", "NewByteArray", "NewCharArray",
    "NewShortArray", "NewIntArray", "NewLongArray", "NewFloatArray",
    "NewDoubleArray", "GetBooleanArrayElements", "GetByteArrayElements",
    "GetCharArrayElements", "GetShortArrayElements", "GetIntArrayElements",
    "GetLongArrayElements", "GetFloatArrayElements", "GetDoubleArrayElements",
    "ReleaseBooleanArrayElements", "ReleaseByteArrayElements",
    "ReleaseCharArrayElements", "ReleaseShortArrayElements",
    "ReleaseIntArrayElements", "ReleaseLongArrayElements",
    "ReleaseFloatArrayElements", "ReleaseDoubleArrayElements",
    "GetBooleanArrayRegion", "GetByteArrayRegion", "GetCharArrayRegion",
    "GetShortArrayRegion", "GetIntArrayRegion", "GetLongArrayRegion",
    "GetFloatArrayRegion", "GetDoubleArrayRegion", "SetBooleanArrayRegion",
    "SetByteArrayRegion", "SetCharArrayRegion", "SetShortArrayRegion",
    "SetIntArrayRegion", "SetLongArrayRegion", "SetFloatArrayRegion",
    "SetDoubleArrayRegion", "RegisterNatives", "UnregisterNatives", "MonitorEnter",
    "MonitorExit", "GetJavaVM", "GetStringRegion", "GetStringUTFRegion",
    "GetPrimitiveArrayCritical", "ReleasePrimitiveArrayCritical",
    "GetStringCritical", "ReleaseStringCritical", "NewWeakGlobalRef",
    "DeleteWeakGlobalRef", "ExceptionCheck", "NewDirectByteBuffer",
    "GetDirectBufferAddress", "GetDirectBufferCapacity", "GetObjectRefType",
    "GetModule",
};

template <size_t N>
[[noreturn]] void missingEnvFunction() {
  const size_t known = sizeof(kEnvSlotNames) / sizeof(kEnvSlotNames[0]);
  std::fprintf(stderr, "fake JNI: JNIEnv function %s (slot %zu) is not modelled\n",
               N < known ? kEnvSlotNames[N] : "?", N);
  std::abort();
}

template <size_t N>
struct EnvFiller {
  static void* get() { return reinterpret_cast<void*>(&missingEnvFunction<N>); }
};

jclass JNICALL FindClass(JNIEnv* env, const char* name) {
  FakeJvm::State& s = stateOf(env);
  Lock lock(s.mutex);
  Thread* t = s.enter(env, "FindClass");
  if (t == nullptr) return nullptr;
  ++s.findClassCalls;
  if (s.failsNow("FindClass")) {
    s.raise(t, "java/lang/OutOfMemoryError");
    return nullptr;
  }
  if (name == nullptr || s.classes.count(name) == 0) {
    s.raise(t, "java/lang/NoClassDefFoundError");
    return nullptr;
  }
  return static_cast<jclass>(s.newRef(s.classObject(name), false));
}

jthrowable JNICALL ExceptionOccurred(JNIEnv* env) {
  FakeJvm::State& s = stateOf(env);
  Lock lock(s.mutex);
  Thread* t = s.enter(env, "ExceptionOccurred", true);
  if (t == nullptr) return nullptr;
  t->uncheckedAfter.clear();
  if (t->pending.empty()) return nullptr;
  size_t id = s.newObject(Object::Kind::kThrowable, t->pending);
  return static_cast<jthrowable>(s.newRef(id, false));
}

void JNICALL ExceptionClear(JNIEnv* env) {
  FakeJvm::State& s = stateOf(env);
  Lock lock(s.mutex);
  Thread* t = s.enter(env, "ExceptionClear", true);
  if (t != nullptr) t->pending.clear();
}

jboolean JNICALL ExceptionCheck(JNIEnv* env) {
  FakeJvm::State& s = stateOf(env);
  Lock lock(s.mutex);
  Thread* t = s.enter(env, "ExceptionCheck", true);
  if (t == nullptr) return JNI_FALSE;
  t->uncheckedAfter.clear();
  return t->pending.empty() ? JNI_FALSE : JNI_TRUE;
}

jobject JNICALL NewGlobalRef(JNIEnv* env, jobject ref) {
  FakeJvm::State& s = stateOf(env);
  Lock lock(s.mutex);
  if (s.enter(env, "NewGlobalRef") == nullptr || ref == nullptr) return nullptr;
  if (s.failsNow("NewGlobalRef")) return nullptr;
  auto it = s.refs.find(reinterpret_cast<uintptr_t>(ref));
  if (it == s.refs.end()) {
    s.breach("NewGlobalRef: stale or unknown reference");
    return nullptr;
  }
  return s.newRef(it->second.object, true);
}

void deleteRef(JNIEnv* env, jobject ref, bool global) {
  const char* function = global ? "DeleteGlobalRef" : "DeleteLocalRef";
  FakeJvm::State& s = stateOf(env);
  Lock lock(s.mutex);
  if (s.enter(env, function, true) == nullptr || ref == nullptr) return;
  auto it = s.refs.find(reinterpret_cast<uintptr_t>(ref));
  if (it == s.refs.end()) {
    s.breach(std::string(function) + ": stale or unknown reference");
    return;
  }
  if (it->second.global != global) {
    s.breach(std::string(function) + ": reference of the other kind");
    return;
  }
  if (!global && it->second.thread != pthread_self()) {
    s.breach("DeleteLocalRef: local reference of another thread");
    return;
  }
  s.refs.erase(it);
}

void JNICALL DeleteGlobalRef(JNIEnv* env, jobject ref) { deleteRef(env, ref, true); }
void JNICALL DeleteLocalRef(JNIEnv* env, jobject ref) { deleteRef(env, ref, false); }

jboolean JNICALL IsSameObject(JNIEnv* env, jobject a, jobject b) {
  FakeJvm::State& s = stateOf(env);
  Lock lock(s.mutex);
  if (s.enter(env, "IsSameObject") == nullptr) return JNI_FALSE;
  const Object* oa = s.resolve(a, "IsSameObject");
  const Object* ob = s.resolve(b, "IsSameObject");
  return oa == ob ? JNI_TRUE : JNI_FALSE;
}

jmethodID JNICALL GetMethodID(JNIEnv* env, jclass c, const char* name, const char* sig) {
  FakeJvm::State& s = stateOf(env);
  Lock lock(s.mutex);
  return s.lookup(env, c, name, sig, false);
}

jmethodID JNICALL GetStaticMethodID(JNIEnv* env, jclass c, const char* name,
                                    const char* sig) {
  FakeJvm::State& s = stateOf(env);
  Lock lock(s.mutex);
  return s.lookup(env, c, name, sig, true);
}

jobject callV(JNIEnv* env, const char* f, bool isStatic, char ret, jobject target,
              jmethodID id, va_list args) {
  FakeJvm::State& s = stateOf(env);
  Lock lock(s.mutex);
  va_list copy;
  va_copy(copy, args);
  jobject r = s.invoke(env, f, isStatic, ret, target, id, &copy, nullptr);
  va_end(copy);
  return r;
}

jobject callA(JNIEnv* env, const char* f, bool isStatic, char ret, jobject target,
              jmethodID id, const jvalue* args) {
  FakeJvm::State& s = stateOf(env);
  Lock lock(s.mutex);
  return s.invoke(env, f, isStatic, ret, target, id, nullptr, args);
}

jobject JNICALL CallObjectMethod(JNIEnv* env, jobject o, jmethodID id, ...) {
  va_list args;
  va_start(args, id);
  jobject r = callV(env, "CallObjectMethod", false, 'L', o, id, args);
  va_end(args);
  return r;
}
jobject JNICALL CallObjectMethodV(JNIEnv* env, jobject o, jmethodID id, va_list args) {
  return callV(env, "CallObjectMethodV", false, 'L', o, id, args);
}
jobject JNICALL CallObjectMethodA(JNIEnv* env, jobject o, jmethodID id, const jvalue* a) {
  return callA(env, "CallObjectMethodA", false, 'L', o, id, a);
}
jobject JNICALL CallStaticObjectMethod(JNIEnv* env, jclass c, jmethodID id, ...) {
  va_list args;
  va_start(args, id);
  jobject r = callV(env, "CallStaticObjectMethod", true, 'L', c, id, args);
  va_end(args);
  return r;
}
jobject JNICALL CallStaticObjectMethodV(JNIEnv* env, jclass c, jmethodID id, va_list args) {
  return callV(env, "CallStaticObjectMethodV", true, 'L', c, id, args);
}
jobject JNICALL CallStaticObjectMethodA(JNIEnv* env, jclass c, jmethodID id,
                                        const jvalue* a) {
  return callA(env, "CallStaticObjectMethodA", true, 'L', c, id, a);
}
void JNICALL CallStaticVoidMethod(JNIEnv* env, jclass c, jmethodID id, ...) {
  va_list args;
  va_start(args, id);
  callV(env, "CallStaticVoidMethod", true, 'V', c, id, args);
  va_end(args);
}
void JNICALL CallStaticVoidMethodV(JNIEnv* env, jclass c, jmethodID id, va_list args) {
  callV(env, "CallStaticVoidMethodV", true, 'V', c, id, args);
}
void JNICALL CallStaticVoidMethodA(JNIEnv* env, jclass c, jmethodID id, const jvalue* a) {
  callA(env, "CallStaticVoidMethodA", true, 'V', c, id, a);
}

}  // namespace

const JNINativeInterface_* envTable() {
  static const JNINativeInterface_ table = [] {
    constexpr size_t n = sizeof(JNINativeInterface_) / sizeof(void*);
    JNINativeInterface_ t =
        tableOfMissing<JNINativeInterface_, EnvFiller>(std::make_index_sequence<n>());
    t.FindClass = FindClass;
    t.ExceptionOccurred = ExceptionOccurred;
    t.ExceptionClear = ExceptionClear;
    t.ExceptionCheck = ExceptionCheck;
    t.NewGlobalRef = NewGlobalRef;
    t.DeleteGlobalRef = DeleteGlobalRef;
    t.DeleteLocalRef = DeleteLocalRef;
    t.IsSameObject = IsSameObject;
    t.GetMethodID = GetMethodID;
    t.GetStaticMethodID = GetStaticMethodID;
    t.CallObjectMethod = CallObjectMethod;
    t.CallObjectMethodV = CallObjectMethodV;
    t.CallObjectMethodA = CallObjectMethodA;
    t.CallStaticObjectMethod = CallStaticObjectMethod;
    t.CallStaticObjectMethodV = CallStaticObjectMethodV;
    t.CallStaticObjectMethodA = CallStaticObjectMethodA;
    t.CallStaticVoidMethod = CallStaticVoidMethod;
    t.CallStaticVoidMethodV = CallStaticVoidMethodV;
    t.CallStaticVoidMethodA = CallStaticVoidMethodA;
    t.NewString = NewString;
    t.NewStringUTF = NewStringUTF;
    t.GetStringLength = GetStringLength;
    t.GetStringRegion = GetStringRegion;
    t.GetStringUTFChars = GetStringUTFChars;
    t.ReleaseStringUTFChars = ReleaseStringUTFChars;
    t.NewDirectByteBuffer = NewDirectByteBuffer;
    return t;
  }();
  return &table;
}

}  // namespace fake_jni_detail
}  // namespace halvex_test
