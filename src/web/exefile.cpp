/*
 * Finds where bytes of the running program's image lie in its executable file. open() first
 * establishes that /proc/self/exe matches the loaded image, then records the address range and
 * file offset of each usable read-only segment. offsetOf() only searches those records and reads
 * nothing. The object owns the descriptor, which a move hands over.
 */
#include "web/exefile.hpp"

#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <span>
#include <utility>

#include "util/errno.hpp"

namespace tarnwick::web {

namespace {

// The headers are a view of those in memory, not a copy. Adding bias to a header's p_vaddr gives
// the segment's address in this process.
struct Loaded {
  ElfW(Addr) bias = 0;
  std::span<const ElfW(Phdr)> headers;
};

// The first object dl_iterate_phdr visits is the program itself.
int firstObject(dl_phdr_info* info, std::size_t, void* data) {
  auto* loaded = static_cast<Loaded*>(data);
  loaded->bias = info->dlpi_addr;
  loaded->headers = {info->dlpi_phdr, info->dlpi_phnum};
  // A nonzero return stops the iteration, so later shared objects cannot overwrite the program's
  // entry.
  return 1;
}

// Succeeds only with all size bytes: short reads continue, interrupted ones are retried, and end
// of file is a failure.
bool readAt(int fd, void* into, std::size_t size, off_t at) {
  auto* p = static_cast<char*>(into);
  while (size > 0) {
    ssize_t n = ::pread(fd, p, size, at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
    at += n;
  }
  return true;
}

// Whether the file holds the program headers the program was loaded with and,
// at their place, the same notes (the build ID among them): a program started
// through the dynamic loader by name has the loader as /proc/self/exe.
bool sameProgram(int fd, const Loaded& loaded) {
  ElfW(Ehdr) eh{};
  // Equal entry size and count give both header tables the same length, so the comparison below
  // stays within the loaded one.
  if (!readAt(fd, &eh, sizeof eh, 0) || std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 ||
      eh.e_phentsize != sizeof(ElfW(Phdr)) || eh.e_phnum != loaded.headers.size())
    return false;
  std::vector<ElfW(Phdr)> onDisk(eh.e_phnum);
  if (!readAt(fd, onDisk.data(), onDisk.size() * sizeof(ElfW(Phdr)), off_t(eh.e_phoff)) ||
      std::memcmp(onDisk.data(), loaded.headers.data(), onDisk.size() * sizeof(ElfW(Phdr))) != 0)
    return false;
  for (const auto& ph : loaded.headers) {
    if (ph.p_type != PT_NOTE) continue;
    std::vector<char> note(ph.p_filesz);
    if (!readAt(fd, note.data(), note.size(), off_t(ph.p_offset)) ||
        std::memcmp(note.data(), reinterpret_cast<const void*>(loaded.bias + ph.p_vaddr),
                    note.size()) != 0)
      return false;
  }
  return true;
}

// Text relocations would make read-only segments differ from the file.
bool hasTextRelocations(const Loaded& loaded) {
  for (const auto& ph : loaded.headers) {
    if (ph.p_type != PT_DYNAMIC) continue;
    for (auto* d = reinterpret_cast<const ElfW(Dyn)*>(loaded.bias + ph.p_vaddr);
         d->d_tag != DT_NULL; ++d)
      if (d->d_tag == DT_TEXTREL || (d->d_tag == DT_FLAGS && (d->d_un.d_val & DF_TEXTREL)))
        return true;
  }
  return false;
}

}  // namespace

// Leaving -1 behind keeps the moved-from object from closing the descriptor.
ExeFile::ExeFile(ExeFile&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)), segments_(std::move(o.segments_)) {}

ExeFile::~ExeFile() {
  if (fd_ >= 0) ::close(fd_);
}

Result<ExeFile> ExeFile::open() {
  // f owns the descriptor as soon as it is opened, so the early returns below close it through the
  // destructor.
  ExeFile f;
  f.fd_ = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
  if (f.fd_ < 0) return Error("open /proc/self/exe: " + util::errnoText(errno));
  struct stat st {};
  if (::fstat(f.fd_, &st) != 0) return Error("stat /proc/self/exe: " + util::errnoText(errno));
  if (!S_ISREG(st.st_mode)) return Error("/proc/self/exe is not a regular file");
  Loaded loaded;
  dl_iterate_phdr(firstObject, &loaded);
  if (loaded.headers.empty()) return Error("the program's headers are not known");
  if (!sameProgram(f.fd_, loaded))
    return Error("/proc/self/exe is not the file the program was loaded from");
  if (hasTextRelocations(loaded)) return Error("the program has text relocations");
  for (const auto& ph : loaded.headers) {
    // Writable segments are left out because their memory may have changed since loading and no
    // longer equal the file.
    if (ph.p_type != PT_LOAD || (ph.p_flags & PF_W) || ph.p_filesz == 0) continue;
    if (ph.p_offset + ph.p_filesz > static_cast<std::uint64_t>(st.st_size)) continue;
    // The range ends after p_filesz bytes, since memory beyond them has no counterpart in the
    // file.
    const std::uintptr_t begin = loaded.bias + ph.p_vaddr;
    f.segments_.push_back({begin, begin + ph.p_filesz, off_t(ph.p_offset)});
  }
  if (f.segments_.empty()) return Error("the program has no read-only segment in its file");
  return f;
}

std::optional<off_t> ExeFile::offsetOf(std::string_view bytes) const {
  if (bytes.empty()) return std::nullopt;
  const auto at = reinterpret_cast<std::uintptr_t>(bytes.data());
  // With begin 0x1200, end 0x1300 and offset 0x80, 16 bytes at 0x12F0 give 0x170, while 17 bytes
  // would cross the end and give nullopt. Comparing the size with s.end - at avoids a sum that
  // could overflow.
  for (const auto& s : segments_)
    if (at >= s.begin && at < s.end && bytes.size() <= s.end - at)
      return s.offset + off_t(at - s.begin);
  return std::nullopt;
}

}  // namespace tarnwick::web
