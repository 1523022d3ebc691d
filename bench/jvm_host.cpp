#include "bench/jvm_host.h"

#include <utility>
#include <vector>

#include "jni/java_helper_contract.h"
#include "tools/embedded_jvm/embedded_jvm.h"

namespace halvex_bench {

bool JvmHost::start(bool checkJni, std::string& error) {
  // The VM must not take over SIGINT and friends from the benchmark.
  std::vector<std::string> options{"-Xrs"};
  if (checkJni) options.push_back("-Xcheck:jni");
  embedded_jvm::Vm created;
  if (!embedded_jvm::createVm(HALVEX_BENCH_CLASS_PATH, options, created, error)) return false;
  vm_ = created.vm;
  env_ = created.env;

  std::string thrown;
  switch (embedded_jvm::callStaticWithString(
      env_, "io/zorvan/rte/extension/halvex/bench/PluginLoader", "load", HALVEX_PLUGIN_PATH,
      thrown)) {
    case embedded_jvm::CallResult::kDone: break;
    case embedded_jvm::CallResult::kNoClass:
    case embedded_jvm::CallResult::kNoMethod:
      error = "the benchmark's Java classes are missing: " + thrown;
      return false;
    case embedded_jvm::CallResult::kThrew:
      error = "cannot load " HALVEX_PLUGIN_PATH ": " + thrown;
      return false;
  }

  helper_ = embedded_jvm::findGlobalClass(env_, zorvan::rtc::extension::kJavaHelperClass,
                                          thrown);
  if (helper_ == nullptr) {
    error = "the Java helper is missing: " + thrown;
    return false;
  }
  const std::string lacks = "the Java helper lacks what the benchmarks use: ";
  sendAsr_ = embedded_jvm::findStaticMethod(env_, helper_, "sendAsrAudioFrame",
                                            "(Ljava/nio/ByteBuffer;)V", thrown);
  if (sendAsr_ == nullptr) {
    error = lacks + thrown;
    return false;
  }
  for (auto [field, name] : {std::pair{&sleep_, "commandSleepMillis"},
                             std::pair{&frames_, "frames"}, std::pair{&commands_, "commands"}}) {
    *field = env_->GetStaticFieldID(helper_, name, "J");
    thrown = embedded_jvm::takeException(env_);
    if (*field == nullptr) {
      error = lacks + thrown;
      return false;
    }
  }
  return true;
}

void JvmHost::setCommandSleepMillis(jlong millis) {
  env_->SetStaticLongField(helper_, sleep_, millis);
}

jlong JvmHost::frames() { return env_->GetStaticLongField(helper_, frames_); }

jlong JvmHost::commands() { return env_->GetStaticLongField(helper_, commands_); }

}  // namespace halvex_bench
