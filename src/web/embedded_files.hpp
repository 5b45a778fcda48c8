// The dashboard's built files, compiled into the program by the build.
#pragma once

#include <span>
#include <string_view>

namespace tarnwick::web {

struct EmbeddedFile {
  std::string_view path;  // "web/dist/index.html", "web/dist/assets/index-….js", …
  std::string_view data;
  // The same bytes compressed at build time; empty where that was not smaller.
  std::string_view gzip = {};
  std::string_view brotli = {};
  // A strong entity tag of `data` (quotes included); empty when the file has none.
  std::string_view etag = {};
};

std::span<const EmbeddedFile> embeddedFiles();

}  // namespace tarnwick::web
