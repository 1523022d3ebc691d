// Status values of property calls.
#pragma once

namespace zorvan {
namespace rtc {
namespace extension {

constexpr int kOk = 0;
constexpr int kInvalidArgument = -2;
constexpr int kNoHandler = -20;

}  // namespace extension
}  // namespace rtc
}  // namespace zorvan
