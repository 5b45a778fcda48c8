// The Prometheus text exposition format (version 0.0.4): families with their
// HELP and TYPE lines, samples with escaped label values.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace tarnwick::metrics {

inline constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

struct Label {
  std::string_view name;
  std::string_view value;
};

class Exposition {
 public:
  // Starts a family; its samples follow before the next family starts.
  void family(std::string_view name, std::string_view type, std::string_view help);

  void sample(std::string_view name, std::initializer_list<Label> labels, double value);
  void sample(std::string_view name, std::initializer_list<Label> labels, std::uint64_t value);
  // The bucket line of a histogram: the labels, then le.
  void bucket(std::string_view name, std::initializer_list<Label> labels, double le,
              std::uint64_t count);

  const std::string& str() const { return out_; }

 private:
  void labels(std::initializer_list<Label> labels, std::string_view le = {});

  std::string out_;
};

// A sample value: shortest form that reads back the same, "+Inf", "-Inf", "NaN".
std::string formatSampleValue(double v);

}  // namespace tarnwick::metrics
