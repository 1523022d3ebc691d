// The map from property name to the handler that runs its command.
#pragma once

#include <functional>
#include <map>
#include <string>

#include <rapidjson/document.h>

namespace zorvan {
namespace rtc {
namespace extension {

class ExtensionPropertyBinding {
 public:
  using PropertyFunc = std::function<int(const rapidjson::Document&)>;

  // [app thread] The handler's status, or kNoHandler when no handler is bound
  // to exactly these bytes.
  int ProcessPropertyFunc(std::string key, rapidjson::Document& doc);

 protected:
  // Filled by the owner; byte-wise ordered, case-sensitive.
  std::map<std::string, PropertyFunc> propertyFuncs;
};

}  // namespace extension
}  // namespace rtc
}  // namespace zorvan
