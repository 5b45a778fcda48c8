// The dashboard's built files, compiled into the program by the build.
#pragma once

#include <span>
#include <string_view>

namespace tarnwick::web {

struct EmbeddedFile {
  std::string_view path;  // "web/dist/index.html", "web/dist/assets/index-….js", …
  std::string_view data;
};

std::span<const EmbeddedFile> embeddedFiles();

}  // namespace tarnwick::web
