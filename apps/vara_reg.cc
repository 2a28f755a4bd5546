// vara-reg: reads and writes the platform store under $VARA_ROOT from the command line.
#include <cctype>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/store.h"

namespace {

using platform::RegType;
using platform::RegValue;
using platform::Store;
using Args = std::span<const std::string>;

constexpr int kExitOk = 0;
constexpr int kExitMissing = 1;
constexpr int kExitUsage = 2;
constexpr int kExitFailed = 3;

constexpr char kUsage[] = R"(usage: vara-reg list KEY
       vara-reg get KEY NAME
       vara-reg set KEY NAME TYPE DATA...
       vara-reg delete KEY [NAME]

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

KEY is a backslash-separated path such as SOFTWARE\Norvane\VARA ("" is the root).
Key and value names ignore case. NAME "" is the key's unnamed value.
The store is registry.db under $VARA_ROOT (default /var/lib/vara).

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
  switch (error) {
    case platform::kErrorFileNotFound:
      std::cerr << "not found\n";
      return kExitMissing;
    case platform::kErrorAccessDenied:
      std::cerr << "access denied\n";
      break;
    case platform::kErrorInvalidData:
      std::cerr << "stored data is not valid for its type\n";
      break;
    case platform::kErrorInvalidParameter:
      std::cerr << "cannot be stored (names and REG_MULTI_SZ strings cannot hold NUL)\n";
      break;
    default:
      std::cerr << "store error " << error << "\n";
  }
  return kExitFailed;
}

// ---- Types and data --------------------------------------------------------------------

constexpr struct {
  RegType type;
  std::string_view name;
} kTypeNames[] = {
    {RegType::Sz, "REG_SZ"},
    {RegType::ExpandSz, "REG_EXPAND_SZ"},
    {RegType::Dword, "REG_DWORD"},
    {RegType::Binary, "REG_BINARY"},
    {RegType::MultiSz, "REG_MULTI_SZ"},
};

std::string_view TypeName(RegType type) {
  for (const auto& t : kTypeNames) {
    if (t.type == type) return t.name;
  }
  return "REG_NONE";
}

bool SameIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

std::optional<RegType> ParseType(std::string_view name) {
  for (const auto& t : kTypeNames) {
    if (SameIgnoringCase(t.name, name)) return t.type;
  }
  return std::nullopt;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool ParseHex(std::string_view hex, std::vector<uint8_t>* out) {
  if (hex.size() % 2 != 0) return false;
  for (size_t i = 0; i < hex.size(); i += 2) {
    int hi = HexDigit(hex[i]), lo = HexDigit(hex[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out->push_back(uint8_t(hi << 4 | lo));
  }
  return true;
}

std::string ToHex(const std::vector<uint8_t>& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (uint8_t b : bytes) {
    hex += kDigits[b >> 4];
    hex += kDigits[b & 0xf];
  }
  return hex;
}

// Builds the value that `set` writes from TYPE's DATA arguments; on bad input says why.
std::optional<RegValue> ParseData(RegType type, Args data, std::string* problem) {
  bool single = type == RegType::Sz || type == RegType::ExpandSz || type == RegType::Dword;
  if (single && data.size() != 1) {
    *problem = std::string(TypeName(type)) + " takes exactly one DATA";
    return std::nullopt;
  }
  switch (type) {
    case RegType::Sz:
      return RegValue::Sz(data[0]);
    case RegType::ExpandSz:
      return RegValue::ExpandSz(data[0]);
    case RegType::Dword: {
      uint32_t n = 0;
      const std::string& s = data[0];
      auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
      if (s.empty() || ec != std::errc() || end != s.data() + s.size()) {
        *problem = "REG_DWORD DATA must be a decimal number from 0 to 4294967295: " + s;
        return std::nullopt;
      }
      return RegValue::Dword(n);
    }
    case RegType::Binary: {
      std::vector<uint8_t> bytes;
      for (const std::string& hex : data) {
        if (!ParseHex(hex, &bytes)) {
          *problem = "REG_BINARY DATA must be pairs of hex digits: " + hex;
          return std::nullopt;
        }
      }
      return RegValue::Binary(std::move(bytes));
    }
    case RegType::MultiSz:
      return RegValue::MultiSz({data.begin(), data.end()});
    case RegType::None:
      break;
  }
  *problem = "unsupported type";
  return std::nullopt;
}

// The value's data as `set` takes it: one string per DATA argument.
std::vector<std::string> FormatData(const RegValue& v) {
  switch (v.type) {
    case RegType::Sz:
    case RegType::ExpandSz:
      return {v.text};
    case RegType::Dword:
      return {std::to_string(v.dword)};
    case RegType::Binary:
      return {ToHex(v.binary)};
    case RegType::MultiSz:
      return v.strings;
    case RegType::None:
      break;
  }
  return {};
}

// For `list`, whose lines and tab-separated fields must stay intact.
std::string Escape(std::string_view s) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) {
      out += "\\x";
      out += kDigits[u >> 4];
      out += kDigits[u & 0xf];
    } else {
      out += c;
    }
  }
  return out;
}

// ---- Commands --------------------------------------------------------------------------

int List(Store& store, Args args) {
  const std::string& key = args[0];
  std::vector<std::string> subkeys, values;
  if (long err = store.EnumSubkeys(key, subkeys)) return Fail(err, "key " + key);
  if (long err = store.EnumValues(key, values)) return Fail(err, "key " + key);
  for (const std::string& name : subkeys) std::cout << Escape(name) << "\\\n";
  int status = kExitOk;
  for (const std::string& name : values) {
    RegValue v;
    if (long err = store.ReadValue(key, name, v)) {
      // Keep listing: one bad value should not hide the others.
      status = Fail(err, "value " + name);
      continue;
    }
    std::cout << Escape(name) << '\t' << TypeName(v.type);
    for (const std::string& field : FormatData(v)) std::cout << '\t' << Escape(field);
    std::cout << '\n';
  }
  return status;
}

int Get(Store& store, Args args) {
  const std::string& key = args[0];
  const std::string& name = args[1];
  RegValue v;
  long err = store.ReadValue(key, name, v);
  if (err == platform::kErrorFileNotFound && store.OpenKey(key) != platform::kSuccess) {
    return Fail(err, "key " + key);
  }
  if (err) return Fail(err, "value " + name + " in " + key);
  for (const std::string& line : FormatData(v)) std::cout << line << '\n';
  return kExitOk;
}

int Set(Store& store, Args args) {
  const std::string& key = args[0];
  const std::string& name = args[1];
  std::optional<RegType> type = ParseType(args[2]);
  if (!type) return BadInput("unknown TYPE " + args[2]);
  std::string problem;
  std::optional<RegValue> value = ParseData(*type, args.subspan(3), &problem);
  if (!value) return BadInput(problem);
  if (long err = store.CreateKey(key)) return Fail(err, "key " + key);
  if (long err = store.WriteValue(key, name, *value)) return Fail(err, "value " + name);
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
  if (err == platform::kErrorFileNotFound && store.OpenKey(key) != platform::kSuccess) {
    return Fail(err, "key " + key);
  }
  if (err) return Fail(err, "value " + name + " in " + key);
  return kExitOk;
}

constexpr struct {
  std::string_view name;
  size_t min_args;
  size_t max_args;
  int (*run)(Store&, Args);
} kCommands[] = {
    {"list", 1, 1, List},
    {"get", 2, 2, Get},
    {"set", 3, SIZE_MAX, Set},
    {"delete", 1, 2, Delete},
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return Usage("no command");
  if (args[0] == "-h" || args[0] == "--help") {
    std::cout << kUsage;
    return kExitOk;
  }
  for (const auto& command : kCommands) {
    if (command.name != args[0]) continue;
    Args rest = Args(args).subspan(1);
    if (rest.size() < command.min_args || rest.size() > command.max_args) {
      return Usage("wrong number of arguments for " + args[0]);
    }
    int status = command.run(Store::Default(), rest);
    std::cout.flush();
    return std::cout ? status : kExitFailed;
  }
  return Usage("unknown command " + args[0]);
}
