// Giving memory that the process no longer uses back to the system.
#pragma once

namespace platform {

/// Returns the free pages of every heap arena to the system. The allocator keeps what a
/// large transient value (a long listing, say) freed for reuse, so the process's resident
/// memory would otherwise stay at that value's peak. Costs a walk of the free memory:
/// for occasional use after such values only.
void ReturnFreeMemory();

}  // namespace platform
