#include "bench/jvm_host.h"

#include <vector>

namespace halvex_bench {
namespace {

// Describes and clears a pending exception; true if there was one.
bool failed(JNIEnv* env) {
  if (!env->ExceptionCheck()) return false;
  env->ExceptionDescribe();
  env->ExceptionClear();
  return true;
}

}  // namespace

bool JvmHost::start(bool checkJni, std::string& error) {
  std::string classPath = std::string("-Djava.class.path=") + HALVEX_BENCH_CLASS_PATH;
  std::vector<JavaVMOption> options;
  options.push_back({const_cast<char*>(classPath.c_str()), nullptr});
  // The VM must not take over SIGINT and friends from the benchmark.
  options.push_back({const_cast<char*>("-Xrs"), nullptr});
  if (checkJni) options.push_back({const_cast<char*>("-Xcheck:jni"), nullptr});

  JavaVMInitArgs args{};
  args.version = JNI_VERSION_1_6;
  args.nOptions = static_cast<jint>(options.size());
  args.options = options.data();
  args.ignoreUnrecognized = JNI_FALSE;
  void* env = nullptr;
  if (JNI_CreateJavaVM(&vm_, &env, &args) != JNI_OK) {
    error = "cannot create a Java VM";
    return false;
  }
  env_ = static_cast<JNIEnv*>(env);

  jclass loader = env_->FindClass("io/zorvan/rte/extension/halvex/bench/PluginLoader");
  jmethodID load = loader != nullptr
                       ? env_->GetStaticMethodID(loader, "load", "(Ljava/lang/String;)V")
                       : nullptr;
  if (failed(env_) || load == nullptr) {
    error = "the benchmark's Java classes are missing";
    return false;
  }
  jstring path = env_->NewStringUTF(HALVEX_PLUGIN_PATH);
  env_->CallStaticVoidMethod(loader, load, path);
  env_->DeleteLocalRef(path);
  env_->DeleteLocalRef(loader);
  if (failed(env_)) {
    error = "cannot load " HALVEX_PLUGIN_PATH;
    return false;
  }

  jclass helper = env_->FindClass("io/zorvan/rte/extension/halvex/HalvexHelper");
  if (failed(env_) || helper == nullptr) {
    error = "the Java helper is missing";
    return false;
  }
  helper_ = static_cast<jclass>(env_->NewGlobalRef(helper));
  env_->DeleteLocalRef(helper);
  sendAsr_ = env_->GetStaticMethodID(helper_, "sendAsrAudioFrame", "(Ljava/nio/ByteBuffer;)V");
  sleep_ = env_->GetStaticFieldID(helper_, "commandSleepMillis", "J");
  frames_ = env_->GetStaticFieldID(helper_, "frames", "J");
  commands_ = env_->GetStaticFieldID(helper_, "commands", "J");
  if (failed(env_) || !sendAsr_ || !sleep_ || !frames_ || !commands_) {
    error = "the Java helper lacks what the benchmarks use";
    return false;
  }
  return true;
}

void JvmHost::setCommandSleepMillis(jlong millis) {
  env_->SetStaticLongField(helper_, sleep_, millis);
}

jlong JvmHost::frames() { return env_->GetStaticLongField(helper_, frames_); }

jlong JvmHost::commands() { return env_->GetStaticLongField(helper_, commands_); }

}  // namespace halvex_bench
