// A linear guard in front of the JSON parser, whose reader and document
// destructor both recurse once per nesting level.
#pragma once

#include <cstddef>

namespace zorvan {
namespace rtc {
namespace extension {

// Deepest nesting of arrays and objects a property value may have. The
// commands read flat objects; this leaves ample room for anything an app
// might add while keeping the parser's recursion shallow on any thread.
constexpr std::size_t kMaxPropertyNesting = 64;

// [app thread] False when `text` (length bytes) opens more than `limit`
// arrays or objects at once. Brackets inside strings do not count. One pass,
// no recursion, no allocation; a text that is not JSON may pass, as the
// parser rejects it anyway.
bool nestingWithin(const char* text, std::size_t length, std::size_t limit);

}  // namespace extension
}  // namespace rtc
}  // namespace zorvan
