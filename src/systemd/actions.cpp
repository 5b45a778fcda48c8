#include "systemd/actions.hpp"

#include <array>

namespace tarnwick::systemd {

namespace {

// In the order of UnitAction.
constexpr std::array<UnitActionNames, 3> kUnitActions = {{
    {"start", "StartUnit"},
    {"stop", "StopUnit"},
    {"restart", "RestartUnit"},
}};

}  // namespace

const UnitActionNames& namesOf(UnitAction action) {
  return kUnitActions[static_cast<std::size_t>(action)];
}

}  // namespace tarnwick::systemd
