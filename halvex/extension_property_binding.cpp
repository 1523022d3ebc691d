/*
 * Dispatches a parsed property to the handler bound to its name and returns that handler's status
 * unchanged.
 */
#include "halvex/extension_property_binding.h"

#include "extension/status.h"

namespace zorvan {
namespace rtc {
namespace extension {

int ExtensionPropertyBinding::ProcessPropertyFunc(std::string key,
                                                  rapidjson::Document& doc) {
  // Unlike operator[], find inserts no empty handler for an unknown key.
  auto it = propertyFuncs.find(key);
  if (it == propertyFuncs.end()) return kNoHandler;
  return it->second(doc);
}

}  // namespace extension
}  // namespace rtc
}  // namespace zorvan
