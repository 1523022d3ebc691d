// The fake VM's method lookup and Java calls: checked against the JNI rules and
// recorded, with the test's hook as the method body.
#include "tests/support/fake_jni_state.h"

namespace halvex_test {

jmethodID FakeJvm::State::lookup(JNIEnv* env, jclass clazz, const char* name,
                                 const char* sig, bool isStatic) {
  const char* function = isStatic ? "GetStaticMethodID" : "GetMethodID";
  Thread* t = enter(env, function);
  if (t == nullptr) return nullptr;
  ++methodLookups;
  if (failsNow(function)) {
    raise(t, "java/lang/OutOfMemoryError");
    return nullptr;
  }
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

FakeJvm::State::Method* FakeJvm::State::method(jmethodID id, const char* function) {
  for (const auto& m : methods) {
    if (reinterpret_cast<jmethodID>(m.get()) == id) return m.get();
  }
  breach(std::string(function) + ": unknown method ID");
  return nullptr;
}

JavaArg FakeJvm::State::argOf(jobject ref, const char* function) {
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
std::vector<char> FakeJvm::State::parameters(const std::string& sig) {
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

char FakeJvm::State::returnType(const std::string& sig) {
  size_t close = sig.find(')');
  char r = close + 1 < sig.size() ? sig[close + 1] : 'V';
  return r == '[' ? 'L' : r;
}

JavaArg FakeJvm::State::valueArg(char type, const jvalue& v, const char* function) {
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
jobject FakeJvm::State::invoke(JNIEnv* env, const char* function, bool isStatic,
                               char wantReturn, jobject target, jmethodID id,
                               va_list* vargs, const jvalue* aargs) {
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

}  // namespace halvex_test
