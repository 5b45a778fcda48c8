// The {name} decoder: every "%" with two hex digits becomes its byte, exactly
// once; everything else stays, "+" and malformed escapes included.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.hpp"
#include "http/percent.hpp"

namespace {

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string reference(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hexDigit(s[i + 1]) >= 0 && hexDigit(s[i + 2]) >= 0) {
      out += static_cast<char>(hexDigit(s[i + 1]) * 16 + hexDigit(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view s(reinterpret_cast<const char*>(data), size);
  std::string got = tarnwick::http::percentDecodeOnce(s);
  tarnwick::fuzz::check(got == reference(s), "percentDecodeOnce differs from the reference", s);
  tarnwick::fuzz::check(got.size() <= s.size(), "decoding made the name longer", s);
  // What the strict decoder accepts, the lenient one decodes alike.
  if (auto strict = tarnwick::http::decodePath(s))
    tarnwick::fuzz::check(*strict == got, "decodePath and percentDecodeOnce disagree", s);
  return 0;
}
