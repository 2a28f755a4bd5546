/*
 * Keeps one process-wide copy of the environment, read from environ by the first call of any
 * function here and guarded by a single mutex that each public function holds for its whole work.
 * Variables are stored as name-value pairs in the order they were added, and lookups, updates and
 * removals match names with strcasecmp. SetInBlock works on a caller's copied block instead and
 * takes no lock.
 */
#include <strings.h>
#include <unistd.h>

#include <mutex>

#include "platform/environment.h"

namespace platform {
namespace {

struct Environment {
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> vars;  // GUARDED_BY(mutex)

  Environment() {
    // Entries without '=' or with an empty name are skipped; a name present twice in different
    // case is kept twice, and Find then answers the earlier one.
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
      std::string entry(*e);
      auto eq = entry.find('=');
      if (eq == std::string::npos || eq == 0) continue;
      vars.emplace_back(entry.substr(0, eq), entry.substr(eq + 1));
    }
  }

  // REQUIRES: mutex held.
  std::pair<std::string, std::string>* Find(const std::string& name) {
    for (auto& var : vars) {
      if (strcasecmp(var.first.c_str(), name.c_str()) == 0) return &var;
    }
    return nullptr;
  }
};

Environment& TheEnvironment() {
  static Environment* env = new Environment();  // lives until exit; threads may still use it
  return *env;
}

}  // namespace

std::optional<std::string> GetEnv(const std::string& name) {
  Environment& env = TheEnvironment();
  std::lock_guard<std::mutex> lock(env.mutex);
  auto* var = env.Find(name);
  if (var == nullptr) return std::nullopt;
  return var->second;
}

void SetEnv(const std::string& name, const std::string& value) {
  Environment& env = TheEnvironment();
  std::lock_guard<std::mutex> lock(env.mutex);
  if (auto* var = env.Find(name)) {
    var->second = value;
  } else {
    env.vars.emplace_back(name, value);
  }
}

void UnsetEnv(const std::string& name) {
  Environment& env = TheEnvironment();
  std::lock_guard<std::mutex> lock(env.mutex);
  // Removes every entry that matches in any case, so both spellings read from environ go.
  std::erase_if(env.vars,
                [&](const auto& var) { return strcasecmp(var.first.c_str(), name.c_str()) == 0; });
}

std::vector<std::string> EnvironmentBlock() {
  Environment& env = TheEnvironment();
  std::lock_guard<std::mutex> lock(env.mutex);
  std::vector<std::string> block;
  block.reserve(env.vars.size());
  for (const auto& [name, value] : env.vars) block.push_back(name + "=" + value);
  return block;
}

void SetInBlock(std::vector<std::string>& block, const std::string& name,
                const std::string& value) {
  for (std::string& entry : block) {
    auto eq = entry.find('=');
    // The '=' must sit exactly at the name's length, so "PATHX=1" never matches "PATH" and an
    // entry without '=' (npos) is passed over; e.g. "Path=/bin" with name "PATH" and value
    // "/usr/bin" becomes "Path=/usr/bin".
    if (eq == name.size() && strncasecmp(entry.c_str(), name.c_str(), eq) == 0) {
      entry.replace(eq + 1, std::string::npos, value);
      return;
    }
  }
  block.push_back(name + "=" + value);
}

}  // namespace platform
