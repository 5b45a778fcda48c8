// PackageKit's enumerations as it sends and takes them on the bus, and the
// names the API shows for them: every number of PackageKit's has its home here.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tarnwick::packagekit {

// Exit: how Finished says a transaction ended.
inline constexpr std::uint32_t kExitSuccess = 1;

// Status: what a transaction is doing.
inline constexpr std::uint32_t kStatusUnknown = 0;
inline constexpr std::uint32_t kStatusWait = 1;
inline constexpr std::uint32_t kStatusFinished = 18;  // a refused one goes straight here
inline constexpr std::uint32_t kStatusWaitingForLock = 30;
inline constexpr std::uint32_t kStatusWaitingForAuth = 31;

// Error: the code of an ErrorCode signal.
inline constexpr std::uint32_t kErrorNotAuthorized = 48;  // polkit said no

// Filter: which packages GetUpdates and Resolve answer with.
inline constexpr std::uint64_t kFilterNone = 0;
inline constexpr std::uint64_t kFilterInstalled = 1 << 2;

// Info: what a Package signal says of its package (the low 16 bits).
inline constexpr std::uint32_t kInfoInstalled = 1;
inline constexpr std::uint32_t kInfoSecurity = 8;

// TransactionFlag: UpdatePackages from trusted sources only.
inline constexpr std::uint64_t kTransactionFlagOnlyTrusted = 1 << 1;

// Percentage: PackageKit's "cannot say".
inline constexpr std::uint32_t kPercentageUnknown = 101;

// The names of Status, Exit and Restart values; "unknown" beyond the tables.
std::string_view statusText(std::uint32_t status);
std::string_view exitText(std::uint32_t exit);
std::string_view restartText(std::uint32_t restart);

// Whether a transaction with this Status has not begun its work yet: it
// waits for its turn, for the package database's lock or for authorization.
bool isWaitingStatus(std::uint32_t status);

// Whether a Package signal's info says security. PackageKit sends the update's
// kind in the low 16 bits and, from some backends, its severity in the high 16.
bool isSecurityInfo(std::uint32_t info);
// Whether a Package signal's info says installed.
bool isInstalledInfo(std::uint32_t info);

// Whether RequireRestart value `restart` asks for a reboot of the host
// (system, security-system); a session or an application restarts without one.
bool asksReboot(std::uint32_t restart);

// Whether RequireRestart value `incoming` asks for more than `current` (the
// system before the session before one application).
bool strongerRestart(std::optional<std::uint32_t> current, std::uint32_t incoming);

}  // namespace tarnwick::packagekit
