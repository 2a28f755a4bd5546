/*
 * Turns configuration trees into program and server definitions and command-line option maps, and
 * decides when a definition is usable. ValueOr is for keys whose wrong type is an error, since As
 * throws and the whole parse fails. IfOfType is for keys whose wrong type silently falls back to a
 * default. IsValid accepts a command line without $0 on its own, since such a line needs no
 * executable or program.
 */
#include "launch/definitions.h"

namespace {

const ZR_TString kFilePrefix("file://");

/// "WorkingDirectory": a URL gives its local name, "file://" text is converted, any
/// other string is taken as it is.
ZR_TString WorkingDirectoryOf(const ZR_TTree& tree) {
  // A missing key gives empty text; a value that is neither a URL nor text throws from As.
  const ZR_TAny* value = tree.FindPath("WorkingDirectory");
  if (value == nullptr) return ZR_TString();
  if (const auto* url = value->DynamicCast<ZR_TURL>()) return url->LocalName();
  const ZR_TString& text = value->As<ZR_TString>();
  return text.StartsWith(kFilePrefix) ? ZR_TURL(text).LocalName() : text;
}

template <class T>
T ValueOr(const ZR_TTree& tree, const char* key, T fallback) {
  const ZR_TAny* value = tree.FindPath(key);
  return value ? value->As<T>() : fallback;
}

/// The value when it has type T, else the default: for keys whose wrong type is tolerated.
template <class T>
T IfOfType(const ZR_TTree& tree, const char* key, T fallback) {
  const ZR_TAny* value = tree.FindPath(key);
  const T* typed = value ? value->DynamicCast<T>() : nullptr;
  return typed ? *typed : fallback;
}

}  // namespace

bool CFSProgramInfo::IsValid() const {
  // Example: "own --flag" has no $0, so it is usable alone; "$0 -v" still needs a non-empty
  // executable name or a URL.
  if (!CommandLine.Empty() && CommandLine.Find(ZR_TString("$0")) < 0) return true;
  if (const auto* exe = Executable.DynamicCast<ZR_TString>()) return !exe->Empty();
  return Executable.DynamicCast<ZR_TURL>() != nullptr;
}

bool CFSServerInfo::IsValid() const {
  if (!CommandLine.Empty() && CommandLine.Find(ZR_TString("$0")) < 0) return true;
  return !Program.Empty();
}

CFSProgramInfo ParseProgramInfo(const ZR_TTree& tree) {
  CFSProgramInfo info;
  info.WorkingDirectory = WorkingDirectoryOf(tree);
  info.CommandLine = ValueOr(tree, "CommandLine", ZR_TString());
  // The first key present wins, so a win64 entry beats win32, which beats both generic keys.
  static constexpr std::pair<const char*, ProgramArchitecture> kExecutables[] = {
      {"Executable-win64", Win64},
      {"Executable-win32", Win32},
      {"Executable-win", WinAny},
      {"Executable", WinAny},
  };
  for (const auto& [key, architecture] : kExecutables) {
    if (const ZR_TAny* exe = tree.Find(ZR_TString(key))) {
      // A URL executable is kept as the URL; anything else must be text, or As throws and the
      // whole parse fails.
      info.Executable = exe->DynamicCast<ZR_TURL>() ? *exe : ZR_TAny(exe->As<ZR_TString>());
      info.Architecture = architecture;
      break;
    }
  }
  info.Parameters = ValueOr(tree, "Parameters", ZR_TArray());
  info.Path = IfOfType(tree, "Path", ZR_TList());
  return info;
}

CFSServerInfo ParseServerInfo(const ZR_TTree& tree) {
  CFSServerInfo info;
  info.Priority = ValueOr(tree, "Priority", uint32_t{24});
  info.Path = IfOfType(tree, "Path", ZR_TList());
  info.WorkingDirectory = WorkingDirectoryOf(tree);
  info.CommandLine = ValueOr(tree, "CommandLine", ZR_TString());
  info.Configurations = IfOfType(tree, "Configurations", ZR_TList());
  // Parameters are read only for servers that name a Program.
  if (const ZR_TAny* program = tree.FindPath("Program")) {
    info.Program = program->As<ZR_TString>();
    info.Parameters = IfOfType(tree, "Parameters", ZR_TArray());
  }
  info.Environment = IfOfType(tree, "Environment", ZR_TArray());
  return info;
}

void ParseCommandLineOptions(const ZR_TTree& tree, CommandLineOptions& options,
                             WarningSink warn, void* context) {
  // "this" is read after "Default", so its entries overwrite Default's for the same key.
  for (const char* section : {"Default", "this"}) {
    const ZR_TAny* child = tree.Find(ZR_TString(section));
    const ZR_TTree* entries = child ? child->DynamicCast<ZR_TTree>() : nullptr;
    if (entries == nullptr) continue;
    for (const auto& [key, value] : *entries) {
      // An illegal value, which a JSON null becomes in the readers test, is kept as an empty
      // option.
      if (value.IsIllegal()) {
        options[key] = ZR_TString();
      } else if (const auto* text = value.DynamicCast<ZR_TString>()) {
        options[key] = *text;
      } else if (warn != nullptr) {
        warn(context, "WARNING : Ignoring invalid Java option \"" + key.str() + "\" : " +
                          value.PrintString().str());
      }
    }
  }
}
