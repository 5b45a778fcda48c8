/*
 * Builds metrics text by appending to one string, which str() hands out. The caller opens a
 * family, then adds that family's samples or buckets before opening the next, and keeps this order
 * itself. Labels of samples and buckets go through one helper, so they are escaped alike.
 */
#include "metrics/exposition.hpp"

#include <charconv>
#include <cmath>

namespace tarnwick::metrics {

namespace {

// Label values escape backslash, double quote and line feed; HELP text only
// backslash and line feed. Everything else goes through as it is.
void appendEscaped(std::string& out, std::string_view text, bool quote) {
  for (char c : text) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '"':
        if (quote) {
          out += "\\\"";
          break;
        }
        // A double quote in HELP text lands here and is copied as it is.
        [[fallthrough]];
      default:
        out += c;
    }
  }
}

}  // namespace

std::string formatSampleValue(double v) {
  // to_chars would spell these "nan" and "inf", which is not how the format writes them.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // The shortest form of a double takes at most 24 characters, as in -2.2250738585072014e-308.
  // to_chars adds no terminator, so the string is built from the range it returns.
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  return ec == std::errc() ? std::string(buf, end) : "NaN";
}

void Exposition::family(std::string_view name, std::string_view type, std::string_view help) {
  out_ += "# HELP ";
  out_ += name;
  out_ += ' ';
  appendEscaped(out_, help, false);
  out_ += "\n# TYPE ";
  out_ += name;
  out_ += ' ';
  out_ += type;
  out_ += '\n';
}

void Exposition::labels(std::initializer_list<Label> labels, std::string_view le) {
  // With no labels the braces are left out too.
  if (labels.size() == 0 && le.empty()) return;
  out_ += '{';
  bool first = true;
  for (const Label& l : labels) {
    if (!first) out_ += ',';
    first = false;
    out_ += l.name;
    out_ += "=\"";
    appendEscaped(out_, l.value, true);
    out_ += '"';
  }
  // le goes in unescaped: bucket passes formatSampleValue's output, which holds nothing to escape.
  if (!le.empty()) {
    if (!first) out_ += ',';
    out_ += "le=\"";
    out_ += le;
    out_ += '"';
  }
  out_ += '}';
}

void Exposition::sample(std::string_view name, std::initializer_list<Label> l, double value) {
  out_ += name;
  labels(l);
  out_ += ' ';
  out_ += formatSampleValue(value);
  out_ += '\n';
}

// Integers keep all their digits: as a double, 9007199254740993 would come out as
// 9007199254740992.
void Exposition::sample(std::string_view name, std::initializer_list<Label> l,
                        std::uint64_t value) {
  out_ += name;
  labels(l);
  out_ += ' ';
  out_ += std::to_string(value);
  out_ += '\n';
}

// Prometheus buckets are cumulative, each counting all observations up to le; count is written as
// given, so the caller does the summing.
void Exposition::bucket(std::string_view name, std::initializer_list<Label> l, double le,
                        std::uint64_t count) {
  out_ += name;
  out_ += "_bucket";
  labels(l, formatSampleValue(le));
  out_ += ' ';
  out_ += std::to_string(count);
  out_ += '\n';
}

}  // namespace tarnwick::metrics
