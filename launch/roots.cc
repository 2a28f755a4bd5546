/*
 * Replaces "@DATAROOT" and "@PROGROOT" in text with two directories found once and kept in found_
 * under lock_. The program root is the variable ZR_PROG_TIDEWRIGHT_V181; the data root is the
 * variable the configuration server names for it, else the program variable's lowered name with
 * "zr_prog" changed to "zr_data". A missing root throws ZRM_EServerCouldNotStart.
 */
#include "launch/roots.h"

#include <cctype>
#include <cstdio>
#include <string>

#include "errors/zrm_errors.h"
#include "platform/environment.h"

namespace launch {
namespace {

constexpr char kProgRootVariable[] = "ZR_PROG_TIDEWRIGHT_V181";

std::string Lowered(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

ZR_TString Roots::Expand(const ZR_TString& text) {
  Found roots;
  {
    ZR_TMutexLock lock(lock_);
    // Find runs while lock_ is held, so the configuration-server call is made under the lock and
    // concurrent callers wait for it.
    if (!found_) found_ = Find();  // a throw leaves it empty for the next use
    roots = *found_;
  }
  ZR_TString result = text;
  result.Replace(ZR_TString("@DATAROOT"), roots.dataRoot, 0, 0);
  result.Replace(ZR_TString("@PROGROOT"), roots.progRoot, 0, 0);
  return result;
}

Roots::Found Roots::Find() {
  auto progRoot = platform::GetEnv(kProgRootVariable);
  if (!progRoot) {
    ZR_THROW(
        ZRM_EServerCouldNotStart(ZR_TString("FATAL: Failure getting PROGROOT from environment")));
  }
  std::string v = Lowered(kProgRootVariable);
  std::optional<std::string> dataRoot;
  try {
    ZR_TAny name =
        source_.Call("[]", ZR_TString("Resources/" + v + "/Resources/zr_data_tidewright"));
    dataRoot = platform::GetEnv(name.As<ZR_TString>().str());
  } catch (const ZR_EException& e) {
    std::fprintf(stderr, "Exception getting DATAROOT: %s\n", e.PrintString().c_str());
  }
  if (!dataRoot) {
    ZR_TString dataVariable(v);
    // "zr_prog_tidewright_v181" becomes "zr_data_tidewright_v181".
    dataVariable.Replace(ZR_TString("zr_prog"), ZR_TString("zr_data"), 0, 0);
    dataRoot = platform::GetEnv(dataVariable.str());
  }
  if (!dataRoot) {
    ZR_THROW(ZRM_EServerCouldNotStart(
        ZR_TString("FATAL: Failure getting DATAROOT from CFS/environment")));
  }
  return Found{ZR_TString(*dataRoot), ZR_TString(*progRoot)};
}

}  // namespace launch
