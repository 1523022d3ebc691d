// The demo host's command line.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "tools/demo_host/session.h"

namespace demo {

constexpr double kMaxWaitSeconds = 3600;

extern const char* const kUsage;

struct Options {
  SessionSource source;
  bool help = false;
  bool fast = false;
  std::string plugin = DEMO_PLUGIN_PATH;
  std::string classPath = DEMO_CLASS_PATH;
  std::vector<std::string> jvmOptions;
  std::set<std::string> endEvents;
  double waitSeconds = 30;
};

// False with `error` set (one line, without the hint to --help) on a bad
// command line.
bool parseOptions(int argc, char** argv, Options& options, std::string& error);

}  // namespace demo
