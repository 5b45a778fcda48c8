/*
 * Turns the numbers PackageKit sends into names and yes-or-no answers. The name tables are indexed
 * by the value itself, and nameIn guards the lookups against values beyond a table. Restart values
 * do not rise with their strength, so the two restart questions compare ranks from restartRank
 * instead of the raw numbers.
 */
#include "packagekit/enums.hpp"

#include <array>

namespace tarnwick::packagekit {

namespace {

// An entry's position is its value: "finished" at 18 and "waiting-for-auth" at 31 match
// kStatusFinished and kStatusWaitingForAuth. Inserting a name before the end would shift all later
// ones.
constexpr std::array<std::string_view, 37> kStatusNames = {
    "unknown",
    "wait",
    "setup",
    "running",
    "query",
    "info",
    "remove",
    "refresh-cache",
    "download",
    "install",
    "update",
    "cleanup",
    "obsolete",
    "dep-resolve",
    "sig-check",
    "test-commit",
    "commit",
    "request",
    "finished",
    "cancel",
    "download-repository",
    "download-packagelist",
    "download-filelist",
    "download-changelog",
    "download-group",
    "download-updateinfo",
    "repackaging",
    "loading-cache",
    "scan-applications",
    "generate-package-list",
    "waiting-for-lock",
    "waiting-for-auth",
    "scan-process-list",
    "check-executable-files",
    "check-libraries",
    "copy-files",
    "run-hook",
};

constexpr std::array<std::string_view, 12> kExitNames = {
    "unknown",          "success",
    "failed",           "cancelled",
    "key-required",     "eula-required",
    "killed",           "media-change-required",
    "need-untrusted",   "cancelled-priority",
    "skip-transaction", "repair-required"};

constexpr std::array<std::string_view, 7> kRestartNames = {
    "unknown", "none", "application", "session", "system", "security-session", "security-system"};

// How strongly a RequireRestart value asks: the system before the session
// before one application; none and unknown not at all. PackageKit's values:
// 2 application, 3 session, 4 system, 5 security-session, 6 security-system.
int restartRank(std::uint32_t r) {
  switch (r) {
    case 4:
    case 6:
      return 3;
    case 3:
    case 5:
      return 2;
    case 2:
      return 1;
    default:
      return 0;
  }
}

template <std::size_t N>
std::string_view nameIn(const std::array<std::string_view, N>& names, std::uint32_t value) {
  // exitText(11) is "repair-required", the last entry; exitText(12) is past the table and gives
  // "unknown".
  return value < names.size() ? names[value] : "unknown";
}

}  // namespace

std::string_view statusText(std::uint32_t status) {
  return nameIn(kStatusNames, status);
}

std::string_view exitText(std::uint32_t exit) {
  return nameIn(kExitNames, exit);
}

std::string_view restartText(std::uint32_t restart) {
  return nameIn(kRestartNames, restart);
}

bool isWaitingStatus(std::uint32_t status) {
  return status == kStatusUnknown || status == kStatusWait || status == kStatusWaitingForLock ||
         status == kStatusWaitingForAuth;
}

bool isSecurityInfo(std::uint32_t info) {
  // Either half is enough: 0x00000008 matches by its low half, 0x0008000A by its high one.
  return (info & 0xffff) == kInfoSecurity || (info >> 16) == kInfoSecurity;
}

bool isInstalledInfo(std::uint32_t info) {
  // The mask drops the high half, so a severity there does not hide the installed mark.
  return (info & 0xffff) == kInfoInstalled;
}

bool asksReboot(std::uint32_t restart) {
  return restartRank(restart) == 3;
}

bool strongerRestart(std::optional<std::uint32_t> current, std::uint32_t incoming) {
  // Equal ranks do not replace each other: 6 after 4 is no stronger, since both rank 3. With no
  // current value any incoming one counts as stronger, even unknown.
  return !current || restartRank(incoming) > restartRank(*current);
}

}  // namespace tarnwick::packagekit
