/*
 * Builds a server's command line by text substitution. ExpandCommandLine takes the program's
 * template or the default "$0 … $9" and fills "$0" from GetExecutablePath. It then fills in the
 * server name and options, each "$N" through ParameterText and "$@", and finally turns "$\" into
 * "$". NormalizePath tidies the executable paths built beside the daemon's directory. File checks,
 * root expansion and logging go through the caller's CommandLineContext.
 */
#include "launch/command_line.h"

namespace {

ZR_TString Quoted(const ZR_TString& text) { return ZR_TString("\"") + text + "\""; }

/// Quotes a text whose first space comes after its first character.
ZR_TString QuotedIfSpaced(const ZR_TString& text) {
  // Find gives the first space's index, so "a b" is quoted while " ab" (index 0) and "ab" (-1)
  // stay bare.
  return text.Find(' ') > 0 ? Quoted(text) : text;
}

bool IsDebugBinDirectory(const ZR_TString& directory) {
  static const std::string kSuffix = "/bin_x64dbg";
  return directory.str().ends_with(kSuffix);
}

ZR_TString OptionsText(const CommandLineOptions& options) {
  ZR_TString text;
  for (const auto& [option, value] : options) {
    text += option;
    if (!value.Empty()) text += QuotedIfSpaced(value);
    text += " ";
  }
  return text;
}

}  // namespace

ZR_TString NormalizePath(const ZR_TString& path) {
  const std::string& p = path.str();
  bool absolute = !p.empty() && p[0] == '/';
  std::string result;
  for (const auto& segment : ZR_TTree::SplitPath(path, '/')) {
    if (segment == ZR_TString(".")) continue;
    if (segment == ZR_TString("..")) {
      // A ".." with no segment left to drop returns the input untouched, e.g. "../x" or
      // "a/../../b".
      if (result.empty()) return path;
      auto slash = result.rfind('/');
      // With no slash the single remaining segment goes whole: "a/.." leaves "", "a/b/.." leaves
      // "a".
      result.erase(slash == std::string::npos ? 0 : slash);
      continue;
    }
    if (!result.empty()) result += '/';
    result += segment.str();
  }
  return ZR_TString(absolute ? "/" + result : result);
}

ZR_TString GetExecutablePath(const CFSProgramInfo& program, const ZR_TList& path,
                             const ZR_TString& name, const CommandLineContext& context) {
  if (const auto* url = program.Executable.DynamicCast<ZR_TURL>()) return Quoted(url->LocalName());
  const ZR_TString* text = program.Executable.DynamicCast<ZR_TString>();
  ZR_TString exe = text ? *text : ZR_TString();
  if (exe.Empty()) {
    context.log(ZR_TString("No executable for the ") + name + " server!");
    return ZR_TString();
  }
  // A path of its own (absolute, or with a scheme or drive) or a search path: as given.
  if (exe.Find(':') >= 0 || exe.StartsWith(ZR_TString("/")) || !path.IsEmpty()) return Quoted(exe);

  const ZR_TString& dir = context.programDirectory;
  bool debug = IsDebugBinDirectory(dir);
  // Built for every architecture because Win32 uses it and WinAny falls back to it; a daemon in
  // ".../bin_x64dbg" looks in ".../bin_ix86dbg".
  ZR_TString ix86 = NormalizePath(dir + (debug ? "/../bin_ix86dbg/" : "/../bin_ix86/") + exe);
  switch (program.Architecture) {
    case Win64: exe = NormalizePath(dir + "/" + exe); break;
    case Win32: exe = ix86; break;
    case WinAny: {
      ZR_TString x64 = NormalizePath(dir + (debug ? "/../bin_x64dbg/" : "/../bin_x64/") + exe);
      exe = context.fileExists(x64) ? x64 : ix86;
      break;
    }
    // An unknown architecture is only logged; the bare name is still quoted and returned.
    default: context.log(ZR_TString("Unknown program architecture for ") + name + " server!");
  }
  return Quoted(exe);
}

ZR_TString ParameterText(const ZR_TArray& params, int index, const CommandLineContext& context) {
  const ZR_TAny* value = params.Find(index);
  if (value == nullptr) return ZR_TString();
  if (const auto* text = value->DynamicCast<ZR_TString>()) {
    return QuotedIfSpaced(context.expandRoots(*text));
  }
  if (const auto* url = value->DynamicCast<ZR_TURL>()) return Quoted(url->LocalName());
  return ZR_TString();
}

ZR_TString ExpandCommandLine(const ZR_TString& name, ZR_TList& path, ZR_TString& workingDirectory,
                             const CFSServerInfo& server, const CFSProgramInfo& program,
                             const CommandLineContext& context) {
  if (workingDirectory.Empty()) workingDirectory = program.WorkingDirectory;
  ZR_TString cmd = program.CommandLine.Empty() ? ZR_TString("$0 $1 $2 $3 $4 $5 $6 $7 $8 $9")
                                               : program.CommandLine;
  // The guard keeps GetExecutablePath, which may log and probe files, from running when "$0" is
  // absent.
  if (cmd.Find(ZR_TString("$0")) >= 0) {
    cmd.Replace(ZR_TString("$0"), GetExecutablePath(program, path, name, context), 0, 0);
  }
  if (cmd.Find(ZR_TString("@QDSRVER@")) >= 0) cmd.Replace(ZR_TString("@QDSRVER@"), name, 0, 0);
  if (cmd.Find(ZR_TString("@CMDLINEOPTIONS@")) >= 0) {
    cmd.Replace(ZR_TString("@CMDLINEOPTIONS@"), OptionsText(context.options()), 0, 0);
  }

  // The server's parameters replace the program's as a whole whenever it has any; the two are
  // never merged.
  const ZR_TArray& params = server.Parameters.Size() != 0 ? server.Parameters : program.Parameters;
  ZR_TString all;
  for (int i = 1; i <= 9; ++i) {
    ZR_TString text = params.Size() == 0 ? ZR_TString() : ParameterText(params, i, context);
    // Parameter 1 stays out of "$@", which gets 2 to 9 here and 10 onward below, each followed by
    // a space.
    if (params.Size() != 0 && i > 1) all += text + " ";
    // With no parameters every "$N" still becomes empty. A "$10" in the template turns into the
    // first parameter followed by "0", since "$1" matches it first.
    cmd.Replace(ZR_TString::Format("$%d", i), text, 0, 0);
  }
  for (int i = 10; i < static_cast<int>(params.Size()); ++i) {
    all += ParameterText(params, i, context) + " ";
  }
  cmd.Replace(ZR_TString("$@"), all, 0, 0);
  // Runs last so that an escape cannot form a placeholder: "$\1" ends as the literal "$1".
  cmd.Replace(ZR_TString("$\\"), ZR_TString("$"), 0, 0);

  // The program's search path goes after whatever entries the caller passed in.
  for (const auto& element : program.Path) path.Add(element);
  return cmd;
}
