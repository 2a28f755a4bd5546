/*
 * Copies the variables of the store's system environment key into the process environment. REG_SZ
 * values are taken as they are. REG_EXPAND_SZ values have their %NAME% references replaced from
 * the environment, which already includes variables set earlier in the same pass. A value that
 * cannot be read is skipped, and its code is returned at the end.
 */
#include "service/environment_refresh.h"

#include <vector>

#include "platform/environment.h"

namespace service {
namespace {

/// Room for "NAME=" and the expanded value together.
constexpr size_t kExpansionRoom = 16384;

}  // namespace

std::string ExpandEnvironmentReferences(const std::string& text) {
  std::string out;
  size_t at = 0;
  while (at < text.size()) {
    size_t open = text.find('%', at);
    size_t close = open == std::string::npos ? std::string::npos : text.find('%', open + 1);
    // No closing "%": the rest is copied unchanged.
    if (close == std::string::npos) {
      out.append(text, at, std::string::npos);
      break;
    }
    out.append(text, at, open - at);
    std::string name = text.substr(open + 1, close - open - 1);
    std::optional<std::string> value;
    if (!name.empty()) value = platform::GetEnv(name);
    if (value) {
      out += *value;
    } else {
      // Also keeps "%%" and unset names: "a%b%c" with b unset stays "a%b%c".
      out.append(text, open, close - open + 1);  // not a reference: stays as written
    }
    // The closing "%" is consumed, so it never opens the next reference.
    at = close + 1;
  }
  return out;
}

long RefreshEnvironment(platform::Store& store) {
  std::vector<std::string> names;
  long result = store.EnumValues(kSystemEnvironmentKey, names);
  if (result != platform::kSuccess) return result;
  for (const std::string& name : names) {
    platform::RegValue value;
    long rc = store.ReadValue(kSystemEnvironmentKey, name, value);
    if (rc != platform::kSuccess) {
      // The loop goes on; the last failing code is the one returned.
      result = rc;
      continue;
    }
    if (value.type == platform::RegType::Sz) {
      platform::SetEnv(name, value.text);
    } else if (value.type == platform::RegType::ExpandSz) {
      std::string assignment = name + "=" + ExpandEnvironmentReferences(value.text);
      // Test example: "REFRESH_TWICE=" (14) plus 20000 expanded characters is cut to 16384,
      // leaving a value of 16370.
      if (assignment.size() > kExpansionRoom) assignment.resize(kExpansionRoom);
      // A name that fills the room by itself sets nothing.
      if (assignment.size() > name.size()) {
        platform::SetEnv(name, assignment.substr(name.size() + 1));
      }
    }
  }
  return result;
}

}  // namespace service
