// Local accounts and groups, as the system's user database knows them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace platform {

/// A local user: its name as the user database spells it, and its id.
struct LocalUser {
  std::string name;
  uint32_t uid = 0;
};

/// The user named `name`: by its exact name, else the first user of /etc/passwd whose
/// name equals `name` ignoring ASCII case (account names compare that way on the platform
/// this system mirrors). Nothing when there is none.
std::optional<LocalUser> FindLocalUser(const std::string& name);
/// The name of group `gid`, or nothing when there is no such group.
std::optional<std::string> GroupName(uint32_t gid);
/// The name of user `uid`, or nothing when there is no such user.
std::optional<std::string> UserName(uint32_t uid);
/// True when user `uid` belongs to the group named `group` (as its primary group or as a
/// member); false for an unknown user or group.
bool UserInGroup(uint32_t uid, const std::string& group);
/// The effective user of this process.
uint32_t EffectiveUser();

}  // namespace platform
