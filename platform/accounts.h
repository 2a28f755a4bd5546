// Local accounts and groups, as the system's user database knows them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace platform {

/// The name of user `uid`, or nothing when there is no such user.
std::optional<std::string> UserName(uint32_t uid);
/// True when user `uid` belongs to the group named `group` (as its primary group or as a
/// member); false for an unknown user or group.
bool UserInGroup(uint32_t uid, const std::string& group);
/// The effective user of this process.
uint32_t EffectiveUser();

}  // namespace platform
