// The JSON string writer against an escaper written here from the rules
// alone, one code point at a time: the writer's word-at-a-time fast path and
// its UTF-8 checks must give the very same bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "api/json.hpp"
#include "check.hpp"
#include "utf8_reference.hpp"

namespace {

std::string reference(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    std::uint32_t cp = 0;
    std::size_t len = tarnwick::fuzz::sequenceAt(s, i, cp);
    if (len == 0) {  // each byte that starts no sequence on its own
      out += "\\ufffd";
      ++i;
      continue;
    }
    switch (cp) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '<':
      case '>':
      case '&':
      case 0x2028:
      case 0x2029:
        out += "\\u";
        for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(cp >> shift) & 0xF];
        break;
      default:
        if (cp < 0x20) {
          out += "\\u00";
          out += kHex[cp >> 4];
          out += kHex[cp & 0xF];
        } else {
          out.append(s.substr(i, len));
        }
    }
    i += len;
  }
  return out + "\"";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view s(reinterpret_cast<const char*>(data), size);
  // Appended behind text already there, as the writer always is.
  std::string got = "[";
  tarnwick::api::appendJsonString(got, s);
  std::string want = "[" + reference(s);
  tarnwick::fuzz::check(got == want, "appendJsonString differs from the reference escaper",
                        got + " <> " + want);
  return 0;
}
