// The version the plug-in declares to the host, as the stand-in host
// recorded it.
#pragma once

#include <vector>

#include <gtest/gtest.h>

#include "tools/standin_host/standin_host.h"

namespace halvex_test {

// One declaration, 1.0.0 under the provider's name.
inline ::testing::AssertionResult declaredVersionOnce() {
  const std::vector<standin::DeclaredVersion> versions = standin::declaredVersions();
  if (versions.size() != 1) {
    return ::testing::AssertionFailure() << versions.size() << " versions declared";
  }
  const standin::DeclaredVersion& d = versions[0];
  if (d.providerName != "Halvex" || d.version.major != 1 || d.version.minor != 0 ||
      d.version.patch != 0) {
    return ::testing::AssertionFailure() << "declared " << d.providerName << " "
                                         << d.version.major << "." << d.version.minor << "."
                                         << d.version.patch;
  }
  return ::testing::AssertionSuccess();
}

}  // namespace halvex_test
