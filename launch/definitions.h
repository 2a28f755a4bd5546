// Program and server definitions as the configuration server holds them, and the parsers
// that turn configuration subtrees into them.
#pragma once

#include <cstdint>
#include <map>

#include "types/zr_types.h"

/// Which executable key a program definition came with; chooses the executable's folder.
enum ProgramArchitecture : uint32_t { Win64 = 0, Win32 = 1, WinAny = 2 };

/// How to run one program.
struct CFSProgramInfo {
  ZR_TString CommandLine;
  ZR_TString WorkingDirectory;              ///< a local path
  ZR_TAny Executable = ZR_TAny(ZR_TString());  ///< a ZR_TString or a ZR_TURL
  ZR_TArray Parameters;
  ZR_TList Path;                            ///< ZR_TURL items
  uint32_t Architecture = Win64;

  /// Usable: a command line without "$0", else a non-empty executable string, else a URL.
  bool IsValid() const;
};

/// One named server: a program with parameters, or a command line of its own.
struct CFSServerInfo {
  ZR_TString CommandLine;
  ZR_TString Program;
  ZR_TArray Parameters;
  ZR_TList Path;               ///< ZR_TURL items
  ZR_TString WorkingDirectory;  ///< a local path
  ZR_TArray Environment;       ///< "NAME=value" strings
  uint32_t Priority = 24;
  ZR_TList Configurations;     ///< server configurations it may run in

  /// Usable: a command line without "$0", else a program name.
  bool IsValid() const;
};

/// Option name → value, inserted where a command line says "@CMDLINEOPTIONS@".
using CommandLineOptions = std::map<ZR_TString, ZR_TString>;

/// A sink for the warnings the option parser writes.
using WarningSink = void (*)(void* context, const std::string& line);

/// Parsers. A missing key gives its field's default; a key of the wrong type where no
/// default applies throws ZR_EIllegalCast (the list readers report and skip such a child).
CFSProgramInfo ParseProgramInfo(const ZR_TTree& tree);
CFSServerInfo ParseServerInfo(const ZR_TTree& tree);
/// Merges the options of "Default", then of "this" (which override) into `options`.
/// An option that is neither a string nor unset is skipped with a warning line.
void ParseCommandLineOptions(const ZR_TTree& tree, CommandLineOptions& options,
                             WarningSink warn, void* context);
