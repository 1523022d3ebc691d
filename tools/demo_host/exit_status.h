// The demo host's exit statuses; every error line names its own.
#pragma once

namespace demo {

constexpr int kExitOk = 0;
constexpr int kExitUsage = 1;
constexpr int kExitInput = 2;
constexpr int kExitSetup = 3;
constexpr int kExitRejected = 4;
constexpr int kExitServiceError = 5;
constexpr int kExitNoEnd = 6;

}  // namespace demo
