// The jobs a unit action queues: the action, its word in replies and the
// manager's method that queues it, in one table.
#pragma once

#include <string_view>

namespace tarnwick::systemd {

enum class UnitAction { Start, Stop, Restart };

struct UnitActionNames {
  std::string_view word;  // "start": in replies ("start sent") and errors
  const char* method;     // "StartUnit": the manager's method
};

const UnitActionNames& namesOf(UnitAction action);

}  // namespace tarnwick::systemd
