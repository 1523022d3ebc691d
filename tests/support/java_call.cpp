#include "tests/support/java_call.h"

#include <cstring>
#include <utility>

namespace halvex_test {

JavaArg javaNull() { return JavaArg{}; }

JavaArg javaString(std::string text) {
  JavaArg a;
  a.kind = JavaArg::Kind::kString;
  a.text = std::move(text);
  return a;
}

JavaArg javaBoolean(bool flag) {
  JavaArg a;
  a.kind = JavaArg::Kind::kBoolean;
  a.flag = flag;
  return a;
}

JavaArg javaBuffer(std::vector<uint8_t> bytes) {
  JavaArg a;
  a.kind = JavaArg::Kind::kBuffer;
  a.capacity = static_cast<int64_t>(bytes.size());
  a.bytes = std::move(bytes);
  a.direct = true;
  return a;
}

JavaArg javaBuffer(const void* data, size_t size) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  return javaBuffer(std::vector<uint8_t>(p, p + size));
}

JavaCall javaCall(std::string method, std::vector<JavaArg> args) {
  return JavaCall{std::move(method), std::move(args), 0};
}

bool operator==(const JavaArg& a, const JavaArg& b) {
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case JavaArg::Kind::kNull:
      return true;
    case JavaArg::Kind::kString:
    case JavaArg::Kind::kObject:
      return a.text == b.text;
    case JavaArg::Kind::kBoolean:
      return a.flag == b.flag;
    case JavaArg::Kind::kNumber:
      return a.number == b.number;
    case JavaArg::Kind::kBuffer:
      return a.bytes == b.bytes && a.capacity == b.capacity && a.direct == b.direct;
  }
  return false;
}

bool operator==(const JavaCall& a, const JavaCall& b) {
  return a.method == b.method && a.args == b.args;
}

std::ostream& operator<<(std::ostream& os, const JavaArg& arg) {
  switch (arg.kind) {
    case JavaArg::Kind::kNull:
      return os << "null";
    case JavaArg::Kind::kString:
      return os << '"' << arg.text << '"';
    case JavaArg::Kind::kObject:
      return os << "<" << arg.text << ">";
    case JavaArg::Kind::kBoolean:
      return os << (arg.flag ? "true" : "false");
    case JavaArg::Kind::kNumber:
      return os << arg.number;
    case JavaArg::Kind::kBuffer: {
      os << (arg.direct ? "direct" : "heap") << " buffer, capacity " << arg.capacity
         << ", bytes [";
      const size_t shown = arg.bytes.size() < 16 ? arg.bytes.size() : 16;
      for (size_t i = 0; i < shown; ++i) os << (i ? " " : "") << int(arg.bytes[i]);
      if (shown < arg.bytes.size()) os << " ... (" << arg.bytes.size() << ")";
      return os << "]";
    }
  }
  return os;
}

std::ostream& operator<<(std::ostream& os, const JavaCall& call) {
  os << call.method << "(";
  for (size_t i = 0; i < call.args.size(); ++i) os << (i ? ", " : "") << call.args[i];
  return os << ")";
}

std::vector<std::string> methodNames(const std::vector<JavaCall>& calls) {
  std::vector<std::string> names;
  names.reserve(calls.size());
  for (const JavaCall& c : calls) names.push_back(c.method);
  return names;
}

std::string utf8FromUtf16(const char16_t* text, size_t length) {
  std::string out;
  for (size_t i = 0; i < length; ++i) {
    char32_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < length && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (text[++i] - 0xDC00);
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

}  // namespace halvex_test
