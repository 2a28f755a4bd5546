// Processes: priority classes.
#pragma once

namespace platform {

/// The original platform's priority classes, mapped onto nice values:
/// idle → 19, normal → 0, high → -10.
enum class PriorityClass { Idle, Normal, High };

/// Sets the priority class of process `pid` (0: this process). Returns 0, or the error
/// code (5 when the privilege is missing, 87 for a bad process id); nothing changes then.
long SetPriorityClass(unsigned pid, PriorityClass cls);

}  // namespace platform
