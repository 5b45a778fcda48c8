/*
 * Turns an error of kind Refused into a hint for the operator on the given writer, naming the
 * action and the rule's path; errors of other kinds write nothing.
 */
#include "api/hint.hpp"

#include "log/stderr.hpp"

namespace tarnwick::api {

void hintIfUnauthorized(log::LineWriter& out, const std::string& action, const Error& err) {
  if (err.kind() != Error::Kind::Refused) return;
  out.write(log::standardLine(
      "hint: " + action + " was refused for lack of authorization. The polkit rule " +
          kPolkitRulePath +
          " allows user tarnwick what the configuration's allow-lists name; after editing them "
          "restart tarnwick.service (tarnwick --polkit-rules prints the rule)",
      4));
}

}  // namespace tarnwick::api
