#include "tests/support/fake_jni.h"

#include "tests/support/fake_jni_state.h"

namespace halvex_test {

using fake_jni_detail::attachLocked;
using fake_jni_detail::Lock;
using fake_jni_detail::Method;
using fake_jni_detail::Object;
using fake_jni_detail::Thread;
using fake_jni_detail::vmTable;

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

void FakeJvm::failCall(const std::string& function, int letThrough) {
  Lock lock(state->mutex);
  state->failingCalls[function] = letThrough;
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

FakeJvm::Counts FakeJvm::counts() const {
  Lock lock(state->mutex);
  Counts c;
  for (const auto& r : state->refs) {
    if (r.second.global) {
      ++c.liveGlobalRefs;
    } else {
      ++c.liveLocalRefs;
      if (r.second.thread == pthread_self()) ++c.liveLocalRefsOfThisThread;
    }
  }
  c.directBuffersCreated = state->directBuffers;
  c.utfConversions = state->utfConversions;
  c.stringReads = state->stringReads;
  c.utfCharsOutstanding = static_cast<int>(state->utfChars.size());
  c.findClassCalls = state->findClassCalls;
  c.methodLookups = state->methodLookups;
  Thread* t = state->current();
  c.exceptionPending = t != nullptr && !t->pending.empty();
  c.thisThreadAttached = t != nullptr;
  c.attachCalls = state->attaches;
  c.redundantAttachCalls = state->redundantAttaches;
  c.detachCalls = state->detaches;
  c.attachedThreads = static_cast<int>(state->threads.size());
  return c;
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
