/*
 * Turns the command line into an Options value and holds the help text. One loop normalises
 * "--flag value" and "--flag=value" to a flag and a value, then stores the value by flag name.
 * Parsing stops at the first error, leaving what was stored so far in options. Property values are
 * stored unparsed here, whereas the service options are checked at once.
 */
#include "tools/demo_host/options.h"

#include <cstdlib>

namespace demo {

// Written by hand: the wait default and limit repeat Options::waitSeconds and kMaxWaitSeconds, and
// the exit statuses repeat exit_status.h, so a change there needs one here.
const char* const kUsage =
    "usage: demo_host [options]\n"
    "  --session FILE          session file (JSON: the property values, \"service_options\", \"wav\")\n"
    "  --wav FILE              the audio: 16-bit PCM mono at the rate the filter asks for\n"
    "                          (at most 64 MiB)\n"
    "  --init-asr JSON  --start-asr JSON  --stop-asr JSON\n"
    "  --init-eval JSON --start-eval JSON --stop-eval JSON\n"
    "                          property values; they take precedence over the session file\n"
    "  --host URL              the endpoint: sets \"host\" in the init value\n"
    "  --service-options JSON  handed to the Java layer's HalvexHelper.setSessionExtras\n"
    "  --fast                  stream as fast as possible instead of in real time\n"
    "  --plugin PATH           the plug-in library (default: the one built here)\n"
    "  --class-path PATH       the Java layer's class path (default: the one built here)\n"
    "  --jvm-option OPTION     an option for the Java VM (repeatable), e.g. -Xcheck:jni\n"
    "  --end-event KEY         the event that ends the session (repeatable;\n"
    "                          default asr_closed or eval_closed)\n"
    "  --wait SECONDS          how long to wait for it after stop (0 to 3600; default 30)\n"
    "  --help                  this text\n"
    "exit status: 0 done, 1 usage, 2 bad input file, 3 set-up failed, 4 property rejected,\n"
    "             5 the session failed, 6 no end event in time\n";

bool parseOptions(int argc, char** argv, Options& options, std::string& error) {
  // The order must match kPropertyNames, since a flag's position here is its index in
  // SessionSource::values.
  const char* const propertyFlags[6] = {"--init-asr",  "--start-asr",  "--stop-asr",
                                        "--init-eval", "--start-eval", "--stop-eval"};
  const std::set<std::string> valueFlags = {
      "--session", "--wav", "--host", "--service-options", "--plugin", "--class-path",
      "--jvm-option", "--end-event", "--wait", propertyFlags[0], propertyFlags[1],
      propertyFlags[2], propertyFlags[3], propertyFlags[4], propertyFlags[5]};
  for (int i = 1; i < argc; ++i) {
    std::string flag = argv[i];
    // A lone "-" and an empty argument also end here, as there are no positional arguments.
    if (flag.size() < 2 || flag[0] != '-') {
      error = "unexpected argument " + flag;
      return false;
    }
    std::string value;
    bool inlineValue = false;
    // Splits at the first "=" only, so "--jvm-option=-Da=b" yields the value "-Da=b". Flags with a
    // single dash are not split.
    if (size_t eq = flag.find('='); flag.rfind("--", 0) == 0 && eq != std::string::npos) {
      value = flag.substr(eq + 1);
      flag = flag.substr(0, eq);
      inlineValue = true;
    }
    // Parsing goes on after --help, so a bad option later in the line still fails.
    if (flag == "--fast" || flag == "--help" || flag == "-h") {
      if (inlineValue) {
        error = flag + " takes no value";
        return false;
      }
      (flag == "--fast" ? options.fast : options.help) = true;
      continue;
    }
    // Tested before a value is taken, so a mistyped last flag is reported as unknown rather than
    // as lacking a value.
    if (valueFlags.count(flag) == 0) {
      error = "unknown option " + flag;
      return false;
    }
    if (!inlineValue) {
      if (i + 1 >= argc) {
        error = flag + " needs a value";
        return false;
      }
      // The next argument is taken whatever it looks like, which lets "--jvm-option -Xcheck:jni"
      // work.
      value = argv[++i];
    }
    if (flag == "--session") {
      options.source.file = value;
    } else if (flag == "--wav") {
      options.source.wav = value;
    } else if (flag == "--host") {
      options.source.host = value;
    } else if (flag == "--service-options") {
      if (!checkServiceOptions(value, error)) return false;
      options.source.serviceOptions = value;
    } else if (flag == "--plugin") {
      options.plugin = value;
    } else if (flag == "--class-path") {
      options.classPath = value;
    } else if (flag == "--jvm-option") {
      options.jvmOptions.push_back(value);
    } else if (flag == "--end-event") {
      options.endEvents.insert(value);
    } else if (flag == "--wait") {
      char* end = nullptr;
      // "0.5" and "1e3" pass, while "5s" leaves end at the "s" and fails. An empty value needs its
      // own test, because strtod then leaves end on the terminator, just as after a full parse.
      const double seconds = std::strtod(value.c_str(), &end);
      // Also false for NaN.
      if (value.empty() || *end != '\0' || !(seconds >= 0 && seconds <= kMaxWaitSeconds)) {
        error = "--wait needs a number of seconds from 0 to " +
                std::to_string(static_cast<int>(kMaxWaitSeconds));
        return false;
      }
      options.waitSeconds = seconds;
    } else {
      for (int p = 0; p < 6; ++p) {
        if (flag == propertyFlags[p]) options.source.values[p] = value;
      }
    }
  }
  return true;
}

}  // namespace demo
