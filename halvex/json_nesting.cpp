#include "halvex/json_nesting.h"

namespace zorvan {
namespace rtc {
namespace extension {

bool nestingWithin(const char* text, std::size_t length, std::size_t limit) {
  std::size_t depth = 0;
  bool inString = false;
  for (std::size_t i = 0; i < length; ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\') {
        ++i;  // the escaped character cannot end the string
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        inString = true;
        break;
      case '[':
      case '{':
        if (++depth > limit) return false;
        break;
      case ']':
      case '}':
        // An unmatched closer is a parse error; never let it buy depth.
        if (depth == 0) return true;
        --depth;
        break;
      default:
        break;
    }
  }
  return true;
}

}  // namespace extension
}  // namespace rtc
}  // namespace zorvan
