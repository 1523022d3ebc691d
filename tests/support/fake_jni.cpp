#include "tests/support/fake_jni.h"

#include <pthread.h>

#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <unordered_map>
#include <utility>

namespace halvex_test {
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

const char* const kVmSlotNames[] = {
    "reserved0", "reserved1", "reserved2", "DestroyJavaVM", "AttachCurrentThread",
    "DetachCurrentThread", "GetEnv", "AttachCurrentThreadAsDaemon",
};

template <size_t N>
[[noreturn]] void missingEnvFunction() {
  const size_t known = sizeof(kEnvSlotNames) / sizeof(kEnvSlotNames[0]);
  std::fprintf(stderr, "fake JNI: JNIEnv function %s (slot %zu) is not modelled\n",
               N < known ? kEnvSlotNames[N] : "?", N);
  std::abort();
}

template <size_t N>
[[noreturn]] void missingVmFunction() {
  std::fprintf(stderr, "fake JNI: JavaVM function %s is not modelled\n", kVmSlotNames[N]);
  std::abort();
}

template <typename Table, template <size_t> class Filler, size_t... I>
Table tableOfMissing(std::index_sequence<I...>) {
  void* slots[] = {Filler<I>::get()...};
  static_assert(sizeof(slots) == sizeof(Table), "one slot per table entry");
  Table table;
  std::memcpy(&table, slots, sizeof(table));
  return table;
}

template <size_t N>
struct EnvFiller {
  static void* get() { return reinterpret_cast<void*>(&missingEnvFunction<N>); }
};
template <size_t N>
struct VmFiller {
  static void* get() { return reinterpret_cast<void*>(&missingVmFunction<N>); }
};

struct EnvBox {
  JNIEnv env;  // first member: a JNIEnv* is an EnvBox*
  FakeJvm::State* owner;
  pthread_t thread;
};

bool continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// The UTF-16 a JVM makes of modified UTF-8 (C0 80 for U+0000, surrogates as
// three-byte forms), with standard four-byte sequences read as well so tests
// can write plain UTF-8; any other byte becomes U+FFFD.
std::u16string unitsOfModifiedUtf8(const std::string& text) {
  std::u16string out;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  for (size_t i = 0; i < n;) {
    const unsigned char c = p[i];
    if (c < 0x80) {
      out.push_back(c);
      i += 1;
    } else if ((c & 0xE0) == 0xC0 && i + 1 < n && continuation(p[i + 1])) {
      out.push_back(static_cast<char16_t>(((c & 0x1F) << 6) | (p[i + 1] & 0x3F)));
      i += 2;
    } else if ((c & 0xF0) == 0xE0 && i + 2 < n && continuation(p[i + 1]) &&
               continuation(p[i + 2])) {
      out.push_back(static_cast<char16_t>(((c & 0x0F) << 12) | ((p[i + 1] & 0x3F) << 6) |
                                          (p[i + 2] & 0x3F)));
      i += 3;
    } else if ((c & 0xF8) == 0xF0 && i + 3 < n && continuation(p[i + 1]) &&
               continuation(p[i + 2]) && continuation(p[i + 3])) {
      char32_t cp = (char32_t(c & 0x07) << 18) | (char32_t(p[i + 1] & 0x3F) << 12) |
                    (char32_t(p[i + 2] & 0x3F) << 6) | (p[i + 3] & 0x3F);
      if (cp >= 0x10000 && cp <= 0x10FFFF) {
        cp -= 0x10000;
        out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
        out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
      } else {
        out.push_back(0xFFFD);
      }
      i += 4;
    } else {
      out.push_back(0xFFFD);
      i += 1;
    }
  }
  return out;
}

struct VmBox {
  JavaVM vm;  // first member: a JavaVM* is a VmBox*
  FakeJvm::State* owner;
};

struct Method {
  std::string className;
  std::string name;
  std::string signature;
  bool isStatic;
  std::string returns;
  bool live = true;
};

struct Object {
  enum class Kind { kPlain, kString, kBuffer, kClass, kThrowable };
  Kind kind;
  std::string text;  // plain/throwable: description; string: text; class: name
  std::u16string units = {};  // string: what Java holds
  const void* address = nullptr;
  jlong capacity = 0;
};

struct Ref {
  size_t object;
  bool global;
  pthread_t thread;  // locals only
};

struct Thread {
  std::unique_ptr<EnvBox> env;
  bool vmOwned = false;
  std::string pending;         // class of the pending exception, or empty
  std::string uncheckedAfter;  // the Call... awaiting an ExceptionCheck
  int64_t serial = 0;          // JavaCall::thread
};

}  // namespace

struct FakeJvm::State {
  mutable std::mutex mutex;
  VmBox vmBox;
  std::set<std::string> classes;
  std::vector<std::unique_ptr<Method>> methods;  // a jmethodID is a Method*
  std::vector<Object> objects;
  std::map<std::string, size_t> classObjects;
  std::map<std::string, size_t> namedObjects;
  std::unordered_map<uintptr_t, Ref> refs;
  uintptr_t nextHandle = 0x1000;
  int64_t nextThread = 1;
  std::map<pthread_t, Thread> threads;
  std::vector<std::unique_ptr<EnvBox>> retiredEnvs;  // a stale env stays readable
  std::map<const char*, std::unique_ptr<char[]>> utfChars;
  std::set<std::string> throwing;
  std::set<std::string> failingReads;
  std::set<std::string> failingStrings;
  bool attachFails = false;
  std::function<void(const std::string&)> callHook;

  std::vector<JavaCall> calls;
  std::vector<std::string> misuse;
  int directBuffers = 0;
  int utfConversions = 0;
  int stringReads = 0;
  int findClassCalls = 0;
  int methodLookups = 0;
  int attaches = 0;
  int redundantAttaches = 0;
  int detaches = 0;

  // --- helpers, called with the mutex held ---
  void breach(std::string what) { misuse.push_back(std::move(what)); }

  Thread* current() {
    auto it = threads.find(pthread_self());
    return it == threads.end() ? nullptr : &it->second;
  }

  // Entry checks of every JNIEnv function; null when the env is unusable.
  Thread* enter(JNIEnv* env, const char* function, bool exceptionAllowed = false) {
    EnvBox* box = reinterpret_cast<EnvBox*>(env);
    Thread* t = current();
    if (t == nullptr || box->thread != pthread_self() || t->env.get() != box) {
      breach(std::string(function) + ": JNIEnv used on a thread it does not belong to");
      return nullptr;
    }
    if (!exceptionAllowed) {
      if (!t->pending.empty()) {
        breach(std::string(function) + " called with " + t->pending + " pending");
      }
      if (!t->uncheckedAfter.empty()) {
        breach(std::string(function) + " called without checking exceptions after " +
               t->uncheckedAfter);
        t->uncheckedAfter.clear();  // complain once, as the JVM does
      }
    }
    return t;
  }

  size_t newObject(Object::Kind kind, std::string text) {
    objects.push_back(Object{kind, std::move(text)});
    return objects.size() - 1;
  }

  size_t namedObject(const std::string& name) {
    auto it = namedObjects.find(name);
    if (it != namedObjects.end()) return it->second;
    size_t id = newObject(Object::Kind::kPlain, name);
    namedObjects[name] = id;
    return id;
  }

  size_t classObject(const std::string& name) {
    auto it = classObjects.find(name);
    if (it != classObjects.end()) return it->second;
    size_t id = newObject(Object::Kind::kClass, name);
    classObjects[name] = id;
    return id;
  }

  jobject newRef(size_t object, bool global) {
    uintptr_t handle = nextHandle;
    nextHandle += 16;
    refs[handle] = Ref{object, global, pthread_self()};
    return reinterpret_cast<jobject>(handle);
  }

  // The object a live reference names; null for null or a stale reference.
  const Object* resolve(jobject ref, const char* function) {
    if (ref == nullptr) return nullptr;
    auto it = refs.find(reinterpret_cast<uintptr_t>(ref));
    if (it == refs.end()) {
      breach(std::string(function) + ": stale or unknown reference");
      return nullptr;
    }
    if (!it->second.global && it->second.thread != pthread_self()) {
      breach(std::string(function) + ": local reference of another thread");
    }
    return &objects[it->second.object];
  }

  void raise(Thread* t, const std::string& exceptionClass) { t->pending = exceptionClass; }

  jmethodID lookup(JNIEnv* env, jclass clazz, const char* name, const char* sig,
                   bool isStatic) {
    const char* function = isStatic ? "GetStaticMethodID" : "GetMethodID";
    Thread* t = enter(env, function);
    if (t == nullptr) return nullptr;
    ++methodLookups;
    const Object* c = resolve(clazz, function);
    if (c == nullptr || c->kind != Object::Kind::kClass) {
      breach(std::string(function) + ": not a class");
      return nullptr;
    }
    for (const auto& m : methods) {
      if (m->live && m->className == c->text && m->name == name &&
          m->signature == sig && m->isStatic == isStatic) {
        return reinterpret_cast<jmethodID>(m.get());
      }
    }
    raise(t, "java/lang/NoSuchMethodError");
    return nullptr;
  }

  Method* method(jmethodID id, const char* function) {
    for (const auto& m : methods) {
      if (reinterpret_cast<jmethodID>(m.get()) == id) return m.get();
    }
    breach(std::string(function) + ": unknown method ID");
    return nullptr;
  }

  JavaArg argOf(jobject ref, const char* function) {
    JavaArg arg;
    const Object* o = resolve(ref, function);
    if (o == nullptr) return arg;
    switch (o->kind) {
      case Object::Kind::kString:
        arg.kind = JavaArg::Kind::kString;
        arg.text = o->text;
        break;
      case Object::Kind::kBuffer: {
        arg.kind = JavaArg::Kind::kBuffer;
        arg.capacity = o->capacity;
        arg.direct = true;
        const uint8_t* p = static_cast<const uint8_t*>(o->address);
        if (p != nullptr && o->capacity > 0) arg.bytes.assign(p, p + o->capacity);
        break;
      }
      default:
        arg.kind = JavaArg::Kind::kObject;
        arg.text = o->text;
    }
    return arg;
  }

  // Splits "(...)R" into parameter type codes ('L' for any reference).
  static std::vector<char> parameters(const std::string& sig) {
    std::vector<char> out;
    for (size_t i = 1; i < sig.size() && sig[i] != ')'; ++i) {
      char c = sig[i];
      if (c == '[') {
        while (i < sig.size() && sig[i] == '[') ++i;
        if (sig[i] == 'L') i = sig.find(';', i);
        out.push_back('L');
      } else if (c == 'L') {
        i = sig.find(';', i);
        out.push_back('L');
      } else {
        out.push_back(c);
      }
    }
    return out;
  }

  static char returnType(const std::string& sig) {
    size_t close = sig.find(')');
    char r = close + 1 < sig.size() ? sig[close + 1] : 'V';
    return r == '[' ? 'L' : r;
  }

  JavaArg valueArg(char type, const jvalue& v, const char* function) {
    JavaArg arg;
    switch (type) {
      case 'Z':
        arg.kind = JavaArg::Kind::kBoolean;
        arg.flag = v.z != 0;
        return arg;
      case 'L':
        return argOf(v.l, function);
      case 'J':
        arg.kind = JavaArg::Kind::kNumber;
        arg.number = v.j;
        return arg;
      case 'F':
      case 'D':
        arg.kind = JavaArg::Kind::kNumber;
        arg.number = static_cast<int64_t>(type == 'F' ? v.f : v.d);
        return arg;
      default:
        arg.kind = JavaArg::Kind::kNumber;
        arg.number = v.i;
        return arg;
    }
  }

  // One Java call; `target` is the class (static) or the receiver.
  jobject invoke(JNIEnv* env, const char* function, bool isStatic, char wantReturn,
                 jobject target, jmethodID id, va_list* vargs, const jvalue* aargs) {
    Thread* t = enter(env, function);
    if (t == nullptr) return nullptr;
    Method* m = method(id, function);
    if (m == nullptr) return nullptr;
    const Object* self = resolve(target, function);
    if (self == nullptr) breach(std::string(function) + ": null class or receiver");
    if (m->isStatic != isStatic) breach(std::string(function) + ": static-ness of " + m->name);
    if (isStatic && self != nullptr &&
        (self->kind != Object::Kind::kClass || self->text != m->className)) {
      breach(std::string(function) + ": " + m->name + " is not a method of that class");
    }
    if (returnType(m->signature) != wantReturn) {
      breach(std::string(function) + ": return type of " + m->name);
    }
    JavaCall call{m->name, {}, t->serial};
    std::vector<char> params = parameters(m->signature);
    for (size_t i = 0; i < params.size(); ++i) {
      jvalue v{};
      if (aargs != nullptr) {
        v = aargs[i];
      } else {
        switch (params[i]) {
          case 'J': v.j = va_arg(*vargs, jlong); break;
          case 'F': v.f = static_cast<jfloat>(va_arg(*vargs, double)); break;
          case 'D': v.d = va_arg(*vargs, double); break;
          case 'L': v.l = va_arg(*vargs, jobject); break;
          default: v.i = va_arg(*vargs, int); break;  // promoted Z B C S I
        }
      }
      call.args.push_back(valueArg(params[i], v, function));
    }
    calls.push_back(std::move(call));
    if (callHook) {
      // The Java method's body: on the calling thread, before the method
      // returns or throws, and without the fake's lock (the caller holds it),
      // so it may call into the bridge again.
      const std::function<void(const std::string&)> hook = callHook;
      const std::string name = m->name;
      mutex.unlock();
      hook(name);
      mutex.lock();
    }
    t->uncheckedAfter = function;
    if (throwing.count(m->name) != 0) {
      raise(t, "java/lang/RuntimeException");
      return nullptr;
    }
    if (wantReturn == 'L' && !m->returns.empty()) return newRef(namedObject(m->returns), false);
    return nullptr;
  }
};

namespace {

FakeJvm::State& stateOf(JNIEnv* env) { return *reinterpret_cast<EnvBox*>(env)->owner; }
FakeJvm::State& stateOf(JavaVM* vm) { return *reinterpret_cast<VmBox*>(vm)->owner; }

using Lock = std::lock_guard<std::mutex>;

// --- JNIEnv functions --------------------------------------------------------

jclass JNICALL FindClass(JNIEnv* env, const char* name) {
  FakeJvm::State& s = stateOf(env);
  Lock lock(s.mutex);
  Thread* t = s.enter(env, "FindClass");
  if (t == nullptr) return nullptr;
  ++s.findClassCalls;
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

jstring JNICALL NewStringUTF(JNIEnv* env, const char* text) {
  FakeJvm::State& s = stateOf(env);
  Lock lock(s.mutex);
  Thread* t = s.enter(env, "NewStringUTF");
  if (t == nullptr) return nullptr;
  if (text == nullptr) {
    s.breach("NewStringUTF of a null text");
    return nullptr;
  }
  if (s.failingStrings.count(text) != 0) {
    s.raise(t, "java/lang/OutOfMemoryError");
    return nullptr;
  }
  const size_t id = s.newObject(Object::Kind::kString, text);
  s.objects[id].units = unitsOfModifiedUtf8(text);
  return static_cast<jstring>(s.newRef(id, false));
}

jstring JNICALL NewString(JNIEnv* env, const jchar* chars, jsize length) {
  FakeJvm::State& s = stateOf(env);
  Lock lock(s.mutex);
  Thread* t = s.enter(env, "NewString");
  if (t == nullptr) return nullptr;
  if (chars == nullptr && length != 0) {
    s.breach("NewString of a null text");
    return nullptr;
  }
  // Kept as UTF-8, as the recorded calls show texts.
  const char16_t* units = reinterpret_cast<const char16_t*>(chars);
  std::string text = utf8FromUtf16(units, static_cast<size_t>(length));
  if (s.failingStrings.count(text) != 0) {
    s.raise(t, "java/lang/OutOfMemoryError");
    return nullptr;
  }
  const size_t id = s.newObject(Object::Kind::kString, text);
  s.objects[id].units.assign(units, static_cast<size_t>(length));
  return static_cast<jstring>(s.newRef(id, false));
}

// The string object `str` names, or null after complaining.
const Object* stringObject(FakeJvm::State& s, jstring str, const char* function) {
  const Object* o = s.resolve(str, function);
  if (o == nullptr || o->kind != Object::Kind::kString) {
    // The JVM crashes here; the fake says so and fails the call.
    s.breach(std::string(function) + " of a null or non-string reference");
    return nullptr;
  }
  return o;
}

jsize JNICALL GetStringLength(JNIEnv* env, jstring str) {
  FakeJvm::State& s = stateOf(env);
  Lock lock(s.mutex);
  if (s.enter(env, "GetStringLength") == nullptr) return 0;
  ++s.stringReads;
  const Object* o = stringObject(s, str, "GetStringLength");
  return o != nullptr ? static_cast<jsize>(o->units.size()) : 0;
}

void JNICALL GetStringRegion(JNIEnv* env, jstring str, jsize start, jsize length,
                             jchar* buf) {
  FakeJvm::State& s = stateOf(env);
  Lock lock(s.mutex);
  Thread* t = s.enter(env, "GetStringRegion");
  if (t == nullptr) return;
  const Object* o = stringObject(s, str, "GetStringRegion");
  if (o == nullptr) return;
  if (start < 0 || length < 0 || static_cast<size_t>(start) + length > o->units.size()) {
    s.raise(t, "java/lang/StringIndexOutOfBoundsException");
    return;
  }
  if (s.failingReads.count(o->text) != 0) {
    s.raise(t, "java/lang/OutOfMemoryError");
    return;
  }
  std::memcpy(buf, o->units.data() + start, static_cast<size_t>(length) * sizeof(jchar));
}

const char* JNICALL GetStringUTFChars(JNIEnv* env, jstring str, jboolean* isCopy) {
  FakeJvm::State& s = stateOf(env);
  Lock lock(s.mutex);
  Thread* t = s.enter(env, "GetStringUTFChars");
  if (t == nullptr) return nullptr;
  ++s.utfConversions;
  const Object* o = s.resolve(str, "GetStringUTFChars");
  if (o == nullptr || o->kind != Object::Kind::kString) {
    // The JVM crashes here; the fake says so and fails the conversion.
    s.breach("GetStringUTFChars of a null or non-string reference");
    return nullptr;
  }
  if (s.failingReads.count(o->text) != 0) {
    s.raise(t, "java/lang/OutOfMemoryError");
    return nullptr;
  }
  std::unique_ptr<char[]> copy(new char[o->text.size() + 1]);
  std::memcpy(copy.get(), o->text.c_str(), o->text.size() + 1);
  const char* p = copy.get();
  s.utfChars[p] = std::move(copy);
  if (isCopy != nullptr) *isCopy = JNI_TRUE;
  return p;
}

void JNICALL ReleaseStringUTFChars(JNIEnv* env, jstring str, const char* chars) {
  FakeJvm::State& s = stateOf(env);
  Lock lock(s.mutex);
  if (s.enter(env, "ReleaseStringUTFChars", true) == nullptr) return;
  s.resolve(str, "ReleaseStringUTFChars");
  if (s.utfChars.erase(chars) == 0) {
    s.breach("ReleaseStringUTFChars of text not converted or released twice");
  }
}

jobject JNICALL NewDirectByteBuffer(JNIEnv* env, void* address, jlong capacity) {
  FakeJvm::State& s = stateOf(env);
  Lock lock(s.mutex);
  Thread* t = s.enter(env, "NewDirectByteBuffer");
  if (t == nullptr) return nullptr;
  if (capacity < 0 || capacity > INT_MAX) {
    s.raise(t, "java/lang/IllegalArgumentException");
    return nullptr;
  }
  if (address == nullptr && capacity != 0) {
    s.breach("NewDirectByteBuffer over a null address");
  }
  ++s.directBuffers;
  size_t id = s.newObject(Object::Kind::kBuffer, "");
  s.objects[id].address = address;
  s.objects[id].capacity = capacity;
  return s.newRef(id, false);
}

// --- JavaVM functions --------------------------------------------------------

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
  *penv = &t->env->env;
  return JNI_OK;
}

JNIEnv* attachLocked(FakeJvm::State& s, bool vmOwned);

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

}  // namespace

FakeJvm::FakeJvm() : state(new State) {
  state->vmBox.vm.functions = vmTable();
  state->vmBox.owner = state.get();
  for (const auto& m : zorvan::rtc::extension::kJavaHelperMethods) {
    addMethod(kHelperClass, m.name, m.signature, true);
  }
  addMethod(kActivityThreadClass, "currentActivityThread", "()Landroid/app/ActivityThread;",
            true, "activity thread");
  addMethod(kActivityThreadClass, "getApplication", "()Landroid/app/Application;", false,
            "application");
}

FakeJvm::~FakeJvm() = default;

JavaVM* FakeJvm::vm() { return &state->vmBox.vm; }

JNIEnv* FakeJvm::env() {
  Lock lock(state->mutex);
  if (Thread* t = state->current()) return &t->env->env;
  return attachLocked(*state, true);
}

void FakeJvm::removeClass(const std::string& className) {
  Lock lock(state->mutex);
  state->classes.erase(className);
}

void FakeJvm::removeMethod(const std::string& className, const std::string& method) {
  Lock lock(state->mutex);
  for (auto& m : state->methods) {
    if (m->className == className && m->name == method) m->live = false;
  }
}

void FakeJvm::addMethod(const std::string& className, const std::string& method,
                        const std::string& signature, bool isStatic,
                        const std::string& returns) {
  Lock lock(state->mutex);
  state->classes.insert(className);
  for (auto& m : state->methods) {
    if (m->className == className && m->name == method && m->signature == signature) {
      m->live = false;
    }
  }
  state->methods.push_back(std::unique_ptr<Method>(
      new Method{className, method, signature, isStatic, returns}));
}

void FakeJvm::throwFrom(const std::string& method, bool enabled) {
  Lock lock(state->mutex);
  if (enabled) {
    state->throwing.insert(method);
  } else {
    state->throwing.erase(method);
  }
}

void FakeJvm::onCall(std::function<void(const std::string& method)> hook) {
  Lock lock(state->mutex);
  state->callHook = std::move(hook);
}

void FakeJvm::failReadsOf(const std::string& text) {
  Lock lock(state->mutex);
  state->failingReads.insert(text);
}

void FakeJvm::failStringsOf(const std::string& text) {
  Lock lock(state->mutex);
  state->failingStrings.insert(text);
}

void FakeJvm::setAttachFails(bool fails) {
  Lock lock(state->mutex);
  state->attachFails = fails;
}

jobject FakeJvm::newObject(JNIEnv* env, const std::string& name) {
  Lock lock(state->mutex);
  if (state->enter(env, "newObject") == nullptr) return nullptr;
  return state->newRef(state->newObject(Object::Kind::kPlain, name), false);
}

std::string FakeJvm::describe(jobject ref) const {
  Lock lock(state->mutex);
  if (ref == nullptr) return "null";
  auto it = state->refs.find(reinterpret_cast<uintptr_t>(ref));
  if (it == state->refs.end()) return "stale";
  const Object& o = state->objects[it->second.object];
  switch (o.kind) {
    case Object::Kind::kString: return "string:" + o.text;
    case Object::Kind::kBuffer: return "buffer:" + std::to_string(o.capacity);
    case Object::Kind::kClass: return "class:" + o.text;
    default: return "object:" + o.text;
  }
}

std::vector<JavaCall> FakeJvm::calls() const {
  Lock lock(state->mutex);
  return state->calls;
}

void FakeJvm::clearCalls() {
  Lock lock(state->mutex);
  state->calls.clear();
}

int FakeJvm::liveLocalRefs() const {
  Lock lock(state->mutex);
  int n = 0;
  for (const auto& r : state->refs) n += r.second.global ? 0 : 1;
  return n;
}

int FakeJvm::liveLocalRefsOfThisThread() const {
  Lock lock(state->mutex);
  int n = 0;
  for (const auto& r : state->refs) {
    n += !r.second.global && r.second.thread == pthread_self() ? 1 : 0;
  }
  return n;
}

int FakeJvm::liveGlobalRefs() const {
  Lock lock(state->mutex);
  int n = 0;
  for (const auto& r : state->refs) n += r.second.global ? 1 : 0;
  return n;
}

int FakeJvm::directBuffersCreated() const {
  Lock lock(state->mutex);
  return state->directBuffers;
}

int FakeJvm::utfConversions() const {
  Lock lock(state->mutex);
  return state->utfConversions;
}

int FakeJvm::stringReads() const {
  Lock lock(state->mutex);
  return state->stringReads;
}

int FakeJvm::utfCharsOutstanding() const {
  Lock lock(state->mutex);
  return static_cast<int>(state->utfChars.size());
}

int FakeJvm::findClassCalls() const {
  Lock lock(state->mutex);
  return state->findClassCalls;
}

int FakeJvm::methodLookups() const {
  Lock lock(state->mutex);
  return state->methodLookups;
}

bool FakeJvm::exceptionPending() const {
  Lock lock(state->mutex);
  Thread* t = state->current();
  return t != nullptr && !t->pending.empty();
}

int FakeJvm::attachCalls() const {
  Lock lock(state->mutex);
  return state->attaches;
}

int FakeJvm::redundantAttachCalls() const {
  Lock lock(state->mutex);
  return state->redundantAttaches;
}

int FakeJvm::detachCalls() const {
  Lock lock(state->mutex);
  return state->detaches;
}

int FakeJvm::attachedThreads() const {
  Lock lock(state->mutex);
  return static_cast<int>(state->threads.size());
}

bool FakeJvm::thisThreadAttached() const {
  Lock lock(state->mutex);
  return state->current() != nullptr;
}

std::vector<std::string> FakeJvm::misuse() const {
  Lock lock(state->mutex);
  return state->misuse;
}

void FakeJvm::clearMisuse() {
  Lock lock(state->mutex);
  state->misuse.clear();
}

}  // namespace halvex_test
