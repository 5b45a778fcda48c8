#include "api/hint.hpp"

#include "log/stderr.hpp"

namespace tarnwick::api {

namespace {

bool unauthorized(const Error& err) {
  const std::string& name = err.name();
  if (name == "org.freedesktop.DBus.Error.InteractiveAuthorizationRequired" ||
      name == "org.freedesktop.DBus.Error.AccessDenied")
    return true;
  // PackageKit's ErrorCode text when polkit said no.
  return err.text().ends_with("Failed to obtain authentication.");
}

}  // namespace

void hintIfUnauthorized(log::LineWriter& out, const std::string& action, const Error& err) {
  if (!unauthorized(err)) return;
  out.write(log::standardLine(
      "hint: " + action + " was refused for lack of authorization. The polkit rule " +
          kPolkitRulePath +
          " allows user tarnwick what the configuration's allow-lists name; after editing them "
          "restart tarnwick.service (tarnwick --polkit-rules prints the rule)",
      4));
}

}  // namespace tarnwick::api
