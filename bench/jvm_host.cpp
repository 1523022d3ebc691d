#include "bench/jvm_host.h"

#include <utility>
#include <vector>

#include "jni/java_helper_contract.h"
#include "tools/embedded_jvm/embedded_jvm.h"

namespace halvex_bench {

bool JvmHost::start(bool checkJni, std::string& error, const std::vector<std::string>& extraOptions) {
  // The VM must not take over SIGINT and friends from the benchmark. Names
  // resolve only from the tests' hosts file: nothing here may look up a
  // real host.
  std::vector<std::string> options{"-Xrs", "-Djdk.net.hosts.file=" HALVEX_BENCH_HOSTS_FILE};
  if (checkJni) options.push_back("-Xcheck:jni");
  options.insert(options.end(), extraOptions.begin(), extraOptions.end());
  embedded_jvm::Vm created;
  if (!embedded_jvm::createVm(HALVEX_BENCH_CLASS_PATH, options, created, error)) return false;
  vm = created.vm;
  startingEnv = created.env;

  std::string thrown;
  const auto begin = std::chrono::steady_clock::now();
  const embedded_jvm::CallResult loaded = embedded_jvm::callStaticWithString(
      startingEnv, "io/zorvan/rte/extension/halvex/bench/PluginLoader", "load", HALVEX_PLUGIN_PATH,
      thrown);
  loadedAt = std::chrono::steady_clock::now();
  loadNs = std::chrono::duration_cast<std::chrono::nanoseconds>(loadedAt - begin).count();
  switch (loaded) {
    case embedded_jvm::CallResult::kDone: break;
    case embedded_jvm::CallResult::kNoClass:
    case embedded_jvm::CallResult::kNoMethod:
      error = "the benchmark's Java classes are missing: " + thrown;
      return false;
    case embedded_jvm::CallResult::kThrew:
      error = "cannot load " HALVEX_PLUGIN_PATH ": " + thrown;
      return false;
  }

  helper = embedded_jvm::findGlobalClass(startingEnv, zorvan::rtc::extension::kJavaHelperClass,
                                          thrown);
  if (helper == nullptr) {
    error = "the Java helper is missing: " + thrown;
    return false;
  }
  const std::string lacks = "the Java helper lacks what the benchmarks use: ";
  sendAsr = embedded_jvm::findStaticMethod(startingEnv, helper, "sendAsrAudioFrame",
                                            "(Ljava/nio/ByteBuffer;)V", thrown);
  if (sendAsr == nullptr) {
    error = lacks + thrown;
    return false;
  }
  for (auto [field, name] : {std::pair{&sleepField, "commandSleepMillis"},
                             std::pair{&framesField, "frames"}, std::pair{&commandsField, "commands"}}) {
    *field = startingEnv->GetStaticFieldID(helper, name, "J");
    thrown = embedded_jvm::takeException(startingEnv);
    if (*field == nullptr) {
      error = lacks + thrown;
      return false;
    }
  }
  return true;
}

void JvmHost::setCommandSleepMillis(jlong millis) {
  startingEnv->SetStaticLongField(helper, sleepField, millis);
}

jlong JvmHost::frames() { return startingEnv->GetStaticLongField(helper, framesField); }

jlong JvmHost::commands() { return startingEnv->GetStaticLongField(helper, commandsField); }

}  // namespace halvex_bench
