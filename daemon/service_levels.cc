// Service levels of installed products, read from the platform store: a product's key
// "SOFTWARE\Norvane\<application>\<version>" holds the keys "MP", "SP", "EP" (levels as
// subkey names) and "BP" (the build number as the string value "Build").
#include <cstdlib>

#include "daemon/zrm_tdaemon.h"
#include "errors/zrm_errors.h"
#include "platform/store.h"

namespace {

// Indexed by level number: 0 mp, 1 sp, 2 ep, 3 bp; LevelRead uses the number to pick both the key
// and how to read it.
constexpr const char* kLevelNames[] = {"mp", "sp", "ep", "bp"};
constexpr const char* kLevelKeys[] = {"MP", "SP", "EP", "BP"};
// GetServiceLevel returns this for "bp" when its own product key is absent.
constexpr int32_t kOwnBuildNumber = 507;

/// The level number of a level name, or -1.
int LevelOf(const ZR_TString& name) {
  for (int i = 0; i < 4; ++i) {
    if (name == ZR_TString(kLevelNames[i])) return i;
  }
  return -1;
}

int LevelOrThrow(const ZR_TString& name, const char* method) {
  int level = LevelOf(name);
  // An unknown name is treated as the caller's error and is raised with the method's name, never
  // returned as a negative result.
  if (level < 0) ZR_THROW(ZRM_ENoSuchServerMethod(ZR_TString(method)));
  return level;
}

/// Decimal reading as the original platform's _wtoi: leading digits, 0 when none.
int32_t DecimalReading(const std::string& text) {
  // Base 10 after optional whitespace and sign; a subkey named "4a" reads as 4.
  return static_cast<int32_t>(std::strtol(text.c_str(), nullptr, 10));
}

std::string ProductKey(const ZR_TString& application, const ZR_TString& version) {
  return "SOFTWARE\\Norvane\\" + application.str() + "\\" + version.str();
}

}  // namespace

int ZRM_TDaemon::ProductCheck(const ZR_TString& application, const ZR_TString& version) {
  long rc = platform::Store::Default().OpenKey(ProductKey(application, version));
  if (rc == platform::kSuccess) return 0;
  // 0 means present, 3 absent, and 2 any other store failure; callers negate these.
  return rc == platform::kErrorFileNotFound ? 3 : 2;
}

int ZRM_TDaemon::LevelRead(const ZR_TString& application, const ZR_TString& version, int level,
                           int32_t& value) {
  value = 0;
  platform::Store& store = platform::Store::Default();
  std::string key = ProductKey(application, version) + "\\" + kLevelKeys[level];
  long rc = store.OpenKey(key);
  // A missing level key means level 0 and is returned as success.
  if (rc == platform::kErrorFileNotFound) return 0;
  if (rc != platform::kSuccess) return 2;

  if (level == 3) {
    std::string build;
    if (store.ReadString(key, "Build", build) != platform::kSuccess) return 2;
    value = DecimalReading(build);
    return 0;
  }

  std::vector<std::string> subkeys;
  if (store.EnumSubkeys(key, subkeys) != platform::kSuccess) return 2;
  if (subkeys.empty()) return 1;
  if (level == 1) {
    value = DecimalReading(subkeys.front());
    // Several "SP" subkeys may exist and the highest wins, e.g. "1", "3", "2" gives 3.
    for (const auto& name : subkeys) value = std::max(value, DecimalReading(name));
    return 0;
  }
  // MP and EP must hold exactly one subkey.
  if (subkeys.size() != 1) return 2;
  value = DecimalReading(subkeys.front());
  return 0;
}

int32_t ZRM_TDaemon::GetServiceLevel(const ZR_TString& levelName) {
  static constexpr char kMarker[] = "zr_prog_tidewright_";
  ZR_TString directory = Launcher_.ProgramDirectory();
  int p = directory.Find(ZR_TString(kMarker));
  int level = LevelOrThrow(levelName, "GetServiceLevel");
  // A missing marker (-1) or one at the very start gives -2, but only after the level name has
  // been checked.
  if (p < 1) return -2;
  // sizeof counts the terminator, hence the -1; the four characters after the marker are the
  // version, e.g. a marker at 5 gives start 24.
  ZR_TString version = directory.Substring(p + static_cast<int>(sizeof kMarker) - 1, 4);
  int r = ProductCheck(ZR_TString("tidewright"), version);
  if (r == 0) {
    int32_t value;
    int r2 = LevelRead(ZR_TString("tidewright"), version, level, value);
    // Read failures come back negated: -1 for no subkeys, -2 for a store error.
    return r2 == 0 ? value : -r2;
  }
  if (r == 3) return level == 3 ? kOwnBuildNumber : -3;
  return -r;
}

int32_t ZRM_TDaemon::GetServiceLevelApp(const ZR_TString& levelName, const ZR_TString& application,
                                        const ZR_TString& version) {
  // The name is checked outside the try, so an unknown name throws instead of becoming -2.
  int level = LevelOrThrow(levelName, "GetServiceLevelApp");
  try {
    int r = ProductCheck(application, version);
    if (r != 0) return -r;
    int32_t value;
    int r2 = LevelRead(application, version, level, value);
    return r2 == 0 ? value : -r2;
  } catch (const std::exception&) {
    return -2;
  }
}
