// The metrics text writer with label values and help texts of any bytes (unit
// and package names come from the configuration) and values of any number:
// the text, read back line by line with a reader of the exposition format
// written here, gives back every family, sample and bucket as written, and it
// is never more than twice the bytes it was given, plus a fixed amount for
// each line (names and numbers).
#include <fuzzer/FuzzedDataProvider.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "api/metrics_text.hpp"
#include "check.hpp"

namespace {

using tarnwick::fuzz::check;
using tarnwick::fuzz::fail;
namespace api = tarnwick::api;

struct Line {
  enum class Kind { family, sample, bucket } kind;
  std::string name, help, type;
  std::vector<std::pair<std::string, std::string>> labels;
  double value = 0;
  std::uint64_t count = 0;
  bool whole = false;  // the value is a count
  double le = 0;
};

// A metric or label name: what the program's own names are made of.
std::string name(FuzzedDataProvider& in) {
  static const char* const kNames[] = {"tarnwick_unit_active",
                                       "tarnwick_http_requests_total",
                                       "tarnwick_scrape_error",
                                       "unit",
                                       "le_",
                                       "route",
                                       "tarnwick_http_request_duration_seconds"};
  return kNames[in.ConsumeIntegralInRange(0, 6)];
}

double number(FuzzedDataProvider& in) {
  switch (in.ConsumeIntegralInRange(0, 4)) {
    case 0:
      return std::nan("");
    case 1:
      return in.ConsumeBool() ? INFINITY : -INFINITY;
    case 2:
      return static_cast<double>(in.ConsumeIntegral<std::int32_t>());
    default:
      return in.ConsumeFloatingPoint<double>();
  }
}

// Whether a value reads back as the one written: "+Inf", "-Inf", "NaN", or a number.
bool sameValue(std::string_view text, double v) {
  if (std::isnan(v)) return text == "NaN";
  if (std::isinf(v)) return text == (v > 0 ? "+Inf" : "-Inf");
  const std::string s(text);
  char* end = nullptr;
  const double back = std::strtod(s.c_str(), &end);
  return end == s.c_str() + s.size() && back == v && std::signbit(back) == std::signbit(v);
}

// Undoes the escapes of a label value (\\, \", \n) or of a help text (\\, \n).
std::string unescape(std::string_view s, bool quote) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\') {
      out += s[i];
      continue;
    }
    check(i + 1 < s.size(), "a text that ends in a lone backslash");
    const char c = s[++i];
    check(c == '\\' || c == 'n' || (quote && c == '"'), "an escape the format does not have");
    out += c == 'n' ? '\n' : c;
  }
  return out;
}

// The labels of a sample line from its "{" on; the position after "}".
std::size_t readLabels(std::string_view line, std::size_t at,
                       std::vector<std::pair<std::string, std::string>>& labels) {
  ++at;  // "{"
  while (at < line.size() && line[at] != '}') {
    if (line[at] == ',') ++at;
    const auto eq = line.find("=\"", at);
    check(eq != std::string_view::npos, "a label without its value", line.substr(0, 200));
    std::string key(line.substr(at, eq - at));
    std::size_t end = eq + 2;
    while (end < line.size() && line[end] != '"') end += line[end] == '\\' ? 2 : 1;
    check(end < line.size(), "a label value without its end", line.substr(0, 200));
    labels.emplace_back(key, unescape(line.substr(eq + 2, end - eq - 2), true));
    at = end + 1;
  }
  check(at < line.size(), "labels without their end", line.substr(0, 200));
  return at + 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  api::MetricsText text;
  std::vector<Line> written;
  std::size_t given = 0;
  while (in.remaining_bytes() > 0 && written.size() < 64) {
    Line l;
    l.kind = static_cast<Line::Kind>(in.ConsumeIntegralInRange(0, 2));
    l.name = name(in);
    if (l.kind == Line::Kind::family) {
      l.type = in.ConsumeBool() ? "gauge" : "counter";
      l.help = in.ConsumeRandomLengthString(64);
      given += l.help.size();
      text.family(l.name, l.type, l.help);
      written.push_back(std::move(l));
      continue;
    }
    // The writer takes its labels as a list written out in the call.
    std::vector<std::string> values;
    for (int n = in.ConsumeIntegralInRange(0, 2); n > 0; --n) {
      values.push_back(in.ConsumeRandomLengthString(64));
      l.labels.emplace_back(n == 2 ? "unit" : "route", values.back());
      given += values.back().size();
    }
    auto call = [&](std::initializer_list<api::Label> labels) {
      if (l.kind == Line::Kind::bucket) {
        l.le = number(in);
        l.count = in.ConsumeIntegral<std::uint64_t>();
        text.bucket(l.name, labels, l.le, l.count);
      } else if ((l.whole = in.ConsumeBool())) {
        l.count = in.ConsumeIntegral<std::uint64_t>();
        text.sample(l.name, labels, l.count);
      } else {
        l.value = number(in);
        text.sample(l.name, labels, l.value);
      }
    };
    if (values.empty()) call({});
    if (values.size() == 1) call({{"route", values[0]}});
    if (values.size() == 2) call({{"unit", values[0]}, {"route", values[1]}});
    written.push_back(std::move(l));
  }

  const std::string& out = text.str();
  check(out.size() <= 2 * given + 160 * written.size(), "more text than the values account for",
        std::to_string(out.size()) + " bytes for " + std::to_string(given));
  std::vector<std::string_view> lines;
  for (std::string_view rest = out; !rest.empty();) {
    const auto nl = rest.find('\n');
    check(nl != std::string_view::npos, "a last line without its line feed");
    lines.push_back(rest.substr(0, nl));
    rest = rest.substr(nl + 1);
  }
  std::size_t at = 0;
  for (const Line& l : written) {
    if (l.kind == Line::Kind::family) {
      check(at + 2 <= lines.size(), "a family's lines missing");
      const std::string help = "# HELP " + l.name + " ";
      check(lines[at].starts_with(help), "a HELP line", lines[at].substr(0, 200));
      check(unescape(lines[at].substr(help.size()), false) == l.help, "a HELP text",
            lines[at].substr(0, 200));
      check(lines[at + 1] == "# TYPE " + l.name + " " + l.type, "a TYPE line", lines[at + 1]);
      at += 2;
      continue;
    }
    check(at < lines.size(), "a sample's line missing");
    const std::string_view line = lines[at++];
    const std::string metric = l.name + (l.kind == Line::Kind::bucket ? "_bucket" : "");
    check(line.starts_with(metric), "a sample's name", line.substr(0, 200));
    std::size_t pos = metric.size();
    std::vector<std::pair<std::string, std::string>> labels;
    if (pos < line.size() && line[pos] == '{') pos = readLabels(line, pos, labels);
    auto want = l.labels;
    if (l.kind == Line::Kind::bucket) {
      check(!labels.empty() && labels.back().first == "le", "a bucket without its bound",
            line.substr(0, 200));
      check(sameValue(labels.back().second, l.le), "a bucket's bound", line.substr(0, 200));
      labels.pop_back();
    }
    check(labels == want, "a sample's labels", line.substr(0, 200));
    check(pos < line.size() && line[pos] == ' ', "a sample without its value", line.substr(0, 200));
    const std::string_view value = line.substr(pos + 1);
    if (l.kind == Line::Kind::bucket || l.whole)
      check(value == std::to_string(l.count), "a count", line.substr(0, 200));
    else
      check(sameValue(value, l.value), "a sample's value", line.substr(0, 200));
  }
  check(at == lines.size(), "lines nobody wrote");
  return 0;
}
