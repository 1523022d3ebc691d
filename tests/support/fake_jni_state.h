// The inside of the recording fake VM (fake_jni.h), shared by its files:
//   fake_jni.cpp          the FakeJvm object the tests use;
//   fake_jni_calls.cpp    method lookup and the calls, recorded;
//   fake_jni_env.cpp      the JNIEnv table: classes, exceptions, references,
//                         the Call...Method family;
//   fake_jni_strings.cpp  strings and direct buffers;
//   fake_jni_vm.cpp       the JavaVM table: environments and attachment.
// Tests include fake_jni.h, never this.
#pragma once

#include <jni.h>
#include <pthread.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tests/support/fake_jni.h"
#include "tests/support/java_call.h"

namespace halvex_test {
namespace fake_jni_detail {

struct EnvBox {
  JNIEnv env;  // first member: a JNIEnv* is an EnvBox*
  FakeJvm::State* owner;
  pthread_t thread;
};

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

// A function table whose every slot aborts naming itself, for the slots the
// fake does not model.
template <typename Table, template <size_t> class Filler, size_t... I>
Table tableOfMissing(std::index_sequence<I...>) {
  void* slots[] = {Filler<I>::get()...};
  static_assert(sizeof(slots) == sizeof(Table), "one slot per table entry");
  Table table;
  std::memcpy(&table, slots, sizeof(table));
  return table;
}

// The two tables, each filled in the file of its functions.
const JNINativeInterface_* envTable();
const JNIInvokeInterface_* vmTable();

}  // namespace fake_jni_detail

struct FakeJvm::State {
  using EnvBox = fake_jni_detail::EnvBox;
  using VmBox = fake_jni_detail::VmBox;
  using Method = fake_jni_detail::Method;
  using Object = fake_jni_detail::Object;
  using Ref = fake_jni_detail::Ref;
  using Thread = fake_jni_detail::Thread;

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
  std::map<std::string, int> failingCalls;  // function -> calls let through first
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

  // One object per name and kind, made the first time it is asked for.
  size_t interned(std::map<std::string, size_t>& known, Object::Kind kind, const std::string& name) {
    auto it = known.find(name);
    if (it != known.end()) return it->second;
    size_t id = newObject(kind, name);
    known[name] = id;
    return id;
  }
  size_t namedObject(const std::string& name) { return interned(namedObjects, Object::Kind::kPlain, name); }
  size_t classObject(const std::string& name) { return interned(classObjects, Object::Kind::kClass, name); }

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

  // Whether this call of `function` is the one failCall asked to fail.
  bool failsNow(const char* function) {
    auto it = failingCalls.find(function);
    if (it == failingCalls.end()) return false;
    if (it->second-- > 0) return false;
    failingCalls.erase(it);
    return true;
  }

  // --- methods and calls (fake_jni_calls.cpp), with the mutex held ---
  jmethodID lookup(JNIEnv* env, jclass clazz, const char* name, const char* sig,
                   bool isStatic);
  Method* method(jmethodID id, const char* function);
  JavaArg argOf(jobject ref, const char* function);
  static std::vector<char> parameters(const std::string& sig);
  static char returnType(const std::string& sig);
  JavaArg valueArg(char type, const jvalue& v, const char* function);
  jobject invoke(JNIEnv* env, const char* function, bool isStatic, char wantReturn,
                 jobject target, jmethodID id, va_list* vargs, const jvalue* aargs);
};

namespace fake_jni_detail {

inline FakeJvm::State& stateOf(JNIEnv* env) { return *reinterpret_cast<EnvBox*>(env)->owner; }
inline FakeJvm::State& stateOf(JavaVM* vm) { return *reinterpret_cast<VmBox*>(vm)->owner; }

using Lock = std::lock_guard<std::mutex>;

// A new environment for the calling thread, with the mutex held; `vmOwned`
// marks a thread of the VM's own (fake_jni_vm.cpp).
JNIEnv* attachLocked(FakeJvm::State& s, bool vmOwned);

// The string and buffer functions of the JNIEnv table (fake_jni_strings.cpp).
jstring JNICALL NewStringUTF(JNIEnv* env, const char* text);
jstring JNICALL NewString(JNIEnv* env, const jchar* chars, jsize length);
jsize JNICALL GetStringLength(JNIEnv* env, jstring str);
void JNICALL GetStringRegion(JNIEnv* env, jstring str, jsize start, jsize length,
                             jchar* buf);
const char* JNICALL GetStringUTFChars(JNIEnv* env, jstring str, jboolean* isCopy);
void JNICALL ReleaseStringUTFChars(JNIEnv* env, jstring str, const char* chars);
jobject JNICALL NewDirectByteBuffer(JNIEnv* env, void* address, jlong capacity);

}  // namespace fake_jni_detail
}  // namespace halvex_test
