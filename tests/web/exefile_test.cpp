// The program's own file: where the embedded files' bytes lie in it.
#include "web/exefile.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <string_view>

#include "server/server.hpp"
#include "web/embedded_files.hpp"

namespace tarnwick::web {
namespace {

// The dashboard's script: the largest embedded file, the one these replies are for.
const EmbeddedFile& script() {
  static const EmbeddedFile* found = [] {
    const EmbeddedFile* best = nullptr;
    for (const auto& f : embeddedFiles())
      if (f.path.ends_with(".js") && (!best || f.data.size() > best->data.size())) best = &f;
    return best;
  }();
  return *found;
}

TEST(ExeFile, FindsTheEmbeddedFilesInTheProgramsFile) {
  const auto exe = ExeFile::open();
  ASSERT_TRUE(exe.ok()) << exe.error().text();
  for (const auto& f : embeddedFiles())
    for (std::string_view bytes : {f.data, f.gzip, f.brotli, f.data.substr(f.data.size() / 3)}) {
      if (bytes.empty()) continue;
      SCOPED_TRACE(std::string(f.path) + ", " + std::to_string(bytes.size()) + " bytes");
      auto offset = exe->offsetOf(bytes);
      ASSERT_TRUE(offset.has_value());
      std::string onDisk(bytes.size(), '\0');
      ASSERT_EQ(::pread(exe->fd(), onDisk.data(), onDisk.size(), *offset), ssize_t(onDisk.size()));
      EXPECT_TRUE(onDisk == bytes);
    }
}

// sendfile hands the socket the file's pages: bytes that start part-way into
// a page reach the peer in more, smaller pieces, which cost it more to receive.
TEST(ExeFile, LargeEmbeddedFilesStartOnAPageOfTheProgramsFile) {
  const auto exe = ExeFile::open();
  ASSERT_TRUE(exe.ok()) << exe.error().text();
  server::ServerOptions defaults;
  int large = 0;
  for (const auto& f : embeddedFiles())
    for (std::string_view bytes : {f.data, f.gzip, f.brotli}) {
      if (bytes.size() < defaults.fileSendFrom) continue;
      SCOPED_TRACE(std::string(f.path) + ", " + std::to_string(bytes.size()) + " bytes");
      auto offset = exe->offsetOf(bytes);
      ASSERT_TRUE(offset.has_value());
      EXPECT_EQ(*offset % 4096, 0);
      ++large;
    }
  EXPECT_GT(large, 0);
}

char writable[64] = "bytes that the program may change";

TEST(ExeFile, BytesNotInAReadOnlySegmentAreNotFound) {
  const auto exe = ExeFile::open();
  ASSERT_TRUE(exe.ok()) << exe.error().text();
  const std::string onHeap(100000, 'h');
  const char onStack[] = "on the stack";
  EXPECT_FALSE(exe->offsetOf(onHeap));
  EXPECT_FALSE(exe->offsetOf(onStack));
  EXPECT_FALSE(exe->offsetOf(writable));
  EXPECT_FALSE(exe->offsetOf(script().data.substr(0, 0)));
  // Read-only bytes running on past their segment's end into the unmapped.
  const auto& data = script().data;
  EXPECT_FALSE(exe->offsetOf(std::string_view(data.data(), std::size_t(1) << 40)));
}

}  // namespace
}  // namespace tarnwick::web
