// Command-line construction: a server's command line from its definition and its
// program's, with the placeholders "$0" (the quoted executable), "@QDSRVER@" (the server
// name), "@CMDLINEOPTIONS@", "$1" … "$9", "$@" (parameters from 2 on) and "$\" (a dollar
// sign). Pure functions: what they need from the daemon comes in a CommandLineContext.
#pragma once

#include <functional>
#include <string>

#include "launch/definitions.h"

struct CommandLineContext {
  ZR_TString programDirectory;  ///< the daemon's own directory
  /// The server's command-line options (asked only when "@CMDLINEOPTIONS@" is used).
  std::function<CommandLineOptions()> options;
  /// Replaces "@DATAROOT" and "@PROGROOT" in a string parameter.
  std::function<ZR_TString(const ZR_TString&)> expandRoots;
  std::function<bool(const ZR_TString&)> fileExists;
  /// Writes one line to the daemon's log.
  std::function<void(const ZR_TString&)> log;
};

/// The program's command line with every placeholder replaced. Fills in the working
/// directory from the program when `workingDirectory` is empty, and appends the program's
/// search path to `path` (after the server's own).
ZR_TString ExpandCommandLine(const ZR_TString& name, ZR_TList& path, ZR_TString& workingDirectory,
                             const CFSServerInfo& server, const CFSProgramInfo& program,
                             const CommandLineContext& context);

/// The text of "$0": the program's executable in double quotes. A bare file name is looked
/// for by architecture beside the daemon, unless a search path is given.
ZR_TString GetExecutablePath(const CFSProgramInfo& program, const ZR_TList& path,
                             const ZR_TString& name, const CommandLineContext& context);

/// Parameter `index` of `params` as command-line text: a string with its roots replaced,
/// quoted when it has a space after its first character; a URL's local name in quotes;
/// anything else (or an index out of bounds) the empty text.
ZR_TString ParameterText(const ZR_TArray& params, int index, const CommandLineContext& context);

/// Drops empty and "." segments and resolves ".." against the path built so far; an
/// absolute path keeps its leading "/". A ".." with nothing left to remove gives `path`
/// unchanged.
ZR_TString NormalizePath(const ZR_TString& path);
