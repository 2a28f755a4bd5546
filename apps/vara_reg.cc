// vara-reg: reads and writes the platform store under $VARA_ROOT from the command line.
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/store.h"
#include "platform/store_text.h"

namespace {

using platform::RegValue;
using platform::Store;
using Args = std::span<const std::string>;

// Exit statuses as kUsage lists them. Fail maps kErrorFileNotFound to kExitMissing and every other
// store error to kExitFailed. Malformed command lines and a bad TYPE, DATA or MODE give
// kExitUsage.
constexpr int kExitOk = 0;
constexpr int kExitMissing = 1;
constexpr int kExitUsage = 2;
constexpr int kExitFailed = 3;

// Printed in full to standard output by --help, with status 0, and to standard error after the
// problem by Usage.
constexpr char kUsage[] = R"(usage: vara-reg [--verbose] list KEY
       vara-reg [--verbose] get KEY NAME
       vara-reg [--verbose] set KEY NAME TYPE DATA...
       vara-reg [--verbose] delete KEY [NAME]
       vara-reg [--verbose] access KEY [MODE]

  list    prints each subkey of KEY as "NAME\" on a line of its own, then each value
          as NAME<TAB>TYPE<TAB>DATA, with one DATA field per REG_MULTI_SZ string.
          Control characters in names and data are shown as \xHH.
  get     prints the value's data as set takes it: the text (REG_SZ, REG_EXPAND_SZ),
          the number in decimal (REG_DWORD), the bytes in hex (REG_BINARY), or one
          string per line (REG_MULTI_SZ).
  set     writes the value, creating KEY when it is missing. TYPE and DATA:
            REG_SZ, REG_EXPAND_SZ   one DATA, the text
            REG_DWORD               one DATA, decimal 0 to 4294967295
            REG_BINARY              DATA in hex such as 00ff1a; several are joined,
                                    none is an empty value
            REG_MULTI_SZ            one DATA per string, none is an empty list
  delete  deletes the value NAME, or without NAME the key with all its subkeys.
  access  prints KEY's access mode, or sets it to MODE: read,write (what every key
          has until it is set), read, write or none. The mode binds every user, root
          included, in all but setting it. Without read, get and list of KEY are
          denied. Without write, so are set and delete of its values, creating or
          deleting a key directly beneath it, and deleting KEY or a key above it.

KEY is a backslash-separated path such as SOFTWARE\Norvane\VARA ("" is the root).
Key and value names ignore case. NAME "" is the key's unnamed value.
The store is registry.db under $VARA_ROOT (default /var/lib/vara); set, delete and
access with MODE create it when it is missing, the reading commands fail. --verbose
names the store on standard error.

Exit status: 0 success, 1 key or value not found, 2 usage error, 3 other failure.
)";

// For malformed command lines: the problem, then the whole usage text.
int Usage(const std::string& problem) {
  std::cerr << "vara-reg: " << problem << "\n\n" << kUsage;
  return kExitUsage;
}

// For a well-formed command with a bad TYPE or DATA: the problem alone is clearer.
int BadInput(const std::string& problem) {
  std::cerr << "vara-reg: " << problem << " (see vara-reg --help)\n";
  return kExitUsage;
}

// Reports a store error about `what` and maps it to the exit status.
int Fail(long error, const std::string& what) {
  std::cerr << "vara-reg: " << what << ": ";
  // Only a missing key or value gives kExitMissing; every other case leaves the switch and returns
  // kExitFailed.
  switch (error) {
    case platform::kErrorFileNotFound:
      std::cerr << "not found\n";
      return kExitMissing;
    case platform::kErrorAccessDenied:
      std::cerr << "access denied (vara-reg access KEY shows what a key allows)\n";
      break;
    case platform::kErrorInvalidData:
      std::cerr << "stored data is not valid for its type\n";
      break;
    case platform::kErrorInvalidParameter:
      std::cerr << "cannot be stored (names and REG_MULTI_SZ strings cannot hold NUL)\n";
      break;
    case platform::kErrorBadDb:
      // For a bad store file, the store's own Problem() text says what is wrong, so it replaces a
      // fixed message.
      std::cerr << Store::Default().Problem() << "\n";
      break;
    default:
      std::cerr << "store error " << error << "\n";
  }
  return kExitFailed;
}

// ---- Commands --------------------------------------------------------------------------

int List(Store& store, Args args) {
  const std::string& key = args[0];
  std::vector<std::string> subkeys, values;
  // Both enumerations run before anything is printed, so a missing or unreadable key prints only
  // the error.
  if (long err = store.EnumSubkeys(key, subkeys)) return Fail(err, "key " + key);
  if (long err = store.EnumValues(key, values)) return Fail(err, "key " + key);
  for (const std::string& name : subkeys) std::cout << platform::FormatSubkeyLine(name);
  // Once a value fails, status holds Fail's result for the latest failure: kExitMissing if that
  // value is not found when read, else kExitFailed.
  int status = kExitOk;
  for (const std::string& name : values) {
    RegValue v;
    if (long err = store.ReadValue(key, name, v)) {
      // Keep listing: one bad value should not hide the others.
      status = Fail(err, "value " + name);
      continue;
    }
    std::cout << platform::FormatValueLine(name, v);
  }
  return status;
}

int Get(Store& store, Args args) {
  const std::string& key = args[0];
  const std::string& name = args[1];
  RegValue v;
  long err = store.ReadValue(key, name, v);
  // A not-found read can mean a missing key or a missing value. Opening the key tells which, so
  // the message names the right one. Either way err is kErrorFileNotFound, so the status is
  // kExitMissing.
  if (err == platform::kErrorFileNotFound && store.OpenKey(key) != platform::kSuccess) {
    return Fail(err, "key " + key);
  }
  if (err) return Fail(err, "value " + name + " in " + key);
  std::cout << platform::FormatValue(v);
  return kExitOk;
}

int Set(Store& store, Args args) {
  const std::string& key = args[0];
  const std::string& name = args[1];
  std::string problem;
  // ParseValue gets TYPE and every DATA word. When it fails, problem holds the reason and the
  // store is not touched.
  std::optional<RegValue> value = platform::ParseValue(args.subspan(2), problem);
  if (!value) return BadInput(problem);
  // The key is created or opened before the write, so set works on a missing key, as kUsage
  // promises.
  if (long err = store.CreateKey(key)) return Fail(err, "key " + key);
  if (long err = store.WriteValue(key, name, *value)) {
    return Fail(err, "value " + name + " in " + key);
  }
  return kExitOk;
}

int Delete(Store& store, Args args) {
  const std::string& key = args[0];
  if (args.size() == 1) {
    if (long err = store.DeleteKey(key)) return Fail(err, "key " + key);
    return kExitOk;
  }
  const std::string& name = args[1];
  long err = store.DeleteValue(key, name);
  // Same check as in Get: a missing key is reported as the key, not as the value.
  if (err == platform::kErrorFileNotFound && store.OpenKey(key) != platform::kSuccess) {
    return Fail(err, "key " + key);
  }
  if (err) return Fail(err, "value " + name + " in " + key);
  return kExitOk;
}

int Access(Store& store, Args args) {
  const std::string& key = args[0];
  if (args.size() == 1) {
    platform::KeyAccess access;
    if (long err = store.GetKeyAccess(key, access)) return Fail(err, "key " + key);
    std::cout << platform::AccessName(access) << "\n";
    return kExitOk;
  }
  // MODE is parsed before the store is written, so an unknown name is a usage error that changes
  // nothing.
  std::optional<platform::KeyAccess> access = platform::AccessFromName(args[1]);
  if (!access) return BadInput("unknown MODE " + args[1]);
  if (long err = store.SetKeyAccess(key, *access)) return Fail(err, "key " + key);
  return kExitOk;
}

// main picks the entry by name, refuses an operand count outside min_args..max_args, and treats
// the command as writing when it has writing_args operands or more. list and get (SIZE_MAX) always
// read; set and delete (0) always write. For access, "access KEY" (1 < 2) reads and "access KEY
// read" (2) writes.
constexpr struct {
  std::string_view name;
  size_t min_args;
  size_t max_args;
  size_t writing_args;  // with this many arguments or more the command writes
  int (*run)(Store&, Args);
} kCommands[] = {
    {"list", 1, 1, SIZE_MAX, List},
    {"get", 2, 2, SIZE_MAX, Get},
    {"set", 3, SIZE_MAX, 0, Set},
    {"delete", 1, 2, 0, Delete},
    {"access", 1, 2, 2, Access},
};

// Whether a command that only reads finds no store: opening one would create it, empty.
// An error other than its absence is left to the store to report.
bool NoStore(const std::string& file) {
  // This overload reports errors through error instead of throwing. When existence cannot be
  // checked it returns false, so opening the store reports the error.
  std::error_code error;
  return !std::filesystem::exists(file, error) && !error;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  // --verbose is recognised only as the first argument; anywhere else it is taken as a command or
  // an operand.
  bool verbose = !args.empty() && args[0] == "--verbose";
  if (verbose) args.erase(args.begin());
  if (args.empty()) return Usage("no command");
  if (args[0] == "-h" || args[0] == "--help") {
    std::cout << kUsage;
    return kExitOk;
  }
  for (const auto& command : kCommands) {
    if (command.name != args[0]) continue;
    // rest views the operands inside args, which lives until main returns, after run.
    Args rest = Args(args).subspan(1);
    if (rest.size() < command.min_args || rest.size() > command.max_args) {
      return Usage("wrong number of arguments for " + args[0]);
    }
    const std::string file = platform::StoreFile(platform::StateRootPath());
    if (verbose) std::cerr << "vara-reg: store " << file << "\n";
    // A reading command stops here on a missing store, because opening it would create an empty
    // store.
    if (rest.size() < command.writing_args && NoStore(file)) {
      std::cerr << "vara-reg: " << file << ": no such store (vara-reg set creates one)\n";
      return kExitFailed;
    }
    Store& store = Store::Default();
    // The store is checked for an open error before any command runs, so commands can assume it is
    // usable.
    if (store.OpenError() != platform::kSuccess) {
      std::cerr << "vara-reg: " << store.Problem() << "\n";
      return kExitFailed;
    }
    int status = command.run(store, rest);
    // Flushing brings a failed write to standard output into the stream state. The status then
    // becomes kExitFailed, whatever the command returned.
    std::cout.flush();
    return std::cout ? status : kExitFailed;
  }
  // Reached only when no kCommands entry has this name.
  return Usage("unknown command " + args[0]);
}
