/*
 * Converts store values and key access modes to and from the words that the command line takes and
 * that listings print. Type and access names go through small tables that are searched both ways,
 * with names matched ignoring case. ParseValue checks the TYPE word, then the count of DATA words,
 * and then hands DATA to a parser for that type; on failure it writes a reason into `problem`.
 * DataWords turns a value back into those DATA words and feeds both FormatValue and
 * FormatValueLine. FormatValueLine escapes control characters using the same lowercase hex digits
 * as REG_BINARY output.
 */
#include "platform/store_text.h"

#include <cctype>
#include <charconv>
#include <cstdint>

namespace platform {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// One entry of a table of names.
template <typename T>
struct Named {
  T value;
  std::string_view name;
};

// REG_NONE has no entry here, so TypeFromName rejects it and TypeName falls back to its default
// for RegType::None.
constexpr Named<RegType> kTypeNames[] = {
    {RegType::Sz, "REG_SZ"},
    {RegType::ExpandSz, "REG_EXPAND_SZ"},
    {RegType::Dword, "REG_DWORD"},
    {RegType::Binary, "REG_BINARY"},
    {RegType::MultiSz, "REG_MULTI_SZ"},
};

// Each name is matched whole, so "write,read" or "read write" finds no entry.
constexpr Named<KeyAccess> kAccessNames[] = {
    {KeyAccess::ReadWrite, "read,write"},
    {KeyAccess::Read, "read"},
    {KeyAccess::Write, "write"},
    {KeyAccess::None, "none"},
};

// Casting to unsigned char keeps negative char values away from std::tolower, where they would be
// undefined.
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

// This is a linear scan in which the first matching entry wins; `otherwise` is returned when no
// entry has the value.
template <typename T, size_t N>
std::string_view NameIn(const Named<T> (&table)[N], T value, std::string_view otherwise) {
  for (const Named<T>& entry : table) {
    if (entry.value == value) return entry.name;
  }
  return otherwise;
}

// This is the reverse lookup; the names in each table differ even ignoring case, so at most one
// entry can match.
template <typename T, size_t N>
std::optional<T> ValueIn(const Named<T> (&table)[N], std::string_view name) {
  for (const Named<T>& entry : table) {
    if (SameIgnoringCase(entry.name, name)) return entry.value;
  }
  return std::nullopt;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Appends to *out rather than replacing it, so ParseBinary can join several words into one vector;
// bytes from pairs already read stay there on failure. Odd lengths are rejected first, so hex[i +
// 1] is always in range. For example, "1A" gives 1 << 4 | 10 = 0x1a.
bool ParseHex(std::string_view hex, std::vector<uint8_t>* out) {
  if (hex.size() % 2 != 0) return false;
  for (size_t i = 0; i < hex.size(); i += 2) {
    int hi = HexDigit(hex[i]), lo = HexDigit(hex[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out->push_back(uint8_t(hi << 4 | lo));
  }
  return true;
}

// Writes the high nibble first in lower case, so byte 0xa5 gives "a5"; an empty vector gives an
// empty string.
std::string ToHex(const std::vector<uint8_t>& bytes) {
  std::string hex;
  for (uint8_t b : bytes) {
    hex += kHexDigits[b >> 4];
    hex += kHexDigits[b & 0xf];
  }
  return hex;
}

// For an unsigned type, from_chars takes no sign, no whitespace and no 0x prefix, and it fails
// past 4294967295. Comparing `end` with the string's end rejects trailing text such as "12x".
// Leading zeros are accepted, so "0042" gives 42.
std::optional<RegValue> ParseDword(const std::string& s, std::string& problem) {
  uint32_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) {
    problem = "REG_DWORD DATA must be a decimal number from 0 to 4294967295: " + s;
    return std::nullopt;
  }
  return RegValue::Dword(n);
}

// Any word may be empty or hold several bytes, and the bytes are joined in order. For example,
// "00FF1a", "" and "02" give 00 ff 1a 02, and no words give an empty value.
std::optional<RegValue> ParseBinary(std::span<const std::string> data, std::string& problem) {
  std::vector<uint8_t> bytes;
  for (const std::string& hex : data) {
    if (!ParseHex(hex, &bytes)) {
      problem = "REG_BINARY DATA must be pairs of hex digits: " + hex;
      return std::nullopt;
    }
  }
  return RegValue::Binary(std::move(bytes));
}

// Only bytes below 0x20 and 0x7f are rewritten, as \x followed by two lowercase hex digits, so a
// newline becomes \x0a. Bytes from 0x80 up pass through unchanged.
std::string Escape(std::string_view s) {
  std::string out;
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) {
      out += "\\x";
      out += kHexDigits[u >> 4];
      out += kHexDigits[u & 0xf];
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

// RegType::None, or any type absent from the table, prints as REG_NONE.
std::string_view TypeName(RegType type) { return NameIn(kTypeNames, type, "REG_NONE"); }

std::optional<RegType> TypeFromName(std::string_view name) { return ValueIn(kTypeNames, name); }

std::string_view AccessName(KeyAccess access) { return NameIn(kAccessNames, access, "none"); }

std::optional<KeyAccess> AccessFromName(std::string_view name) {
  return ValueIn(kAccessNames, name);
}

// The DATA count is checked before the switch, so data[0] exists in every single-word case.
// REG_BINARY and REG_MULTI_SZ accept any count, including none.
std::optional<RegValue> ParseValue(std::span<const std::string> words, std::string& problem) {
  if (words.empty()) {
    problem = "no TYPE";
    return std::nullopt;
  }
  std::optional<RegType> type = TypeFromName(words[0]);
  if (!type) {
    problem = "unknown TYPE " + words[0];
    return std::nullopt;
  }
  std::span<const std::string> data = words.subspan(1);
  bool single = *type == RegType::Sz || *type == RegType::ExpandSz || *type == RegType::Dword;
  if (single && data.size() != 1) {
    problem = std::string(TypeName(*type)) + " takes exactly one DATA";
    return std::nullopt;
  }
  switch (*type) {
    case RegType::Sz:
      return RegValue::Sz(data[0]);
    case RegType::ExpandSz:
      return RegValue::ExpandSz(data[0]);
    case RegType::Dword:
      return ParseDword(data[0], problem);
    case RegType::Binary:
      return ParseBinary(data, problem);
    case RegType::MultiSz:
      return RegValue::MultiSz({data.begin(), data.end()});
    // TypeFromName never yields None, so this case only keeps the switch exhaustive; the fallback
    // after the switch answers for it.
    case RegType::None:
      break;
  }
  problem = "unsupported type";
  return std::nullopt;
}

// Words come out in the order ParseValue expects after TYPE, so TypeName plus these words parses
// back to an equal value. REG_BINARY always yields exactly one word, which may be empty.
std::vector<std::string> DataWords(const RegValue& value) {
  switch (value.type) {
    case RegType::Sz:
    case RegType::ExpandSz:
      return {value.text};
    case RegType::Dword:
      return {std::to_string(value.dword)};
    case RegType::Binary:
      return {ToHex(value.binary)};
    case RegType::MultiSz:
      return value.strings;
    case RegType::None:
      break;
  }
  return {};
}

std::string FormatValue(const RegValue& value) {
  std::string text;
  // An empty REG_MULTI_SZ prints nothing at all, while an empty REG_SZ or REG_BINARY prints a
  // single newline.
  for (const std::string& word : DataWords(value)) text += word + '\n';
  return text;
}

// The name is escaped before the trailing backslash is added, so a newline inside the name cannot
// split the line.
std::string FormatSubkeyLine(std::string_view name) { return Escape(name) + "\\\n"; }

std::string FormatValueLine(std::string_view name, const RegValue& value) {
  std::string line = Escape(name) + '\t' + std::string(TypeName(value.type));
  // Each word adds its own tab, so a value with no words ends right after the type, and an empty
  // word leaves a trailing tab.
  for (const std::string& word : DataWords(value)) line += '\t' + Escape(word);
  return line + '\n';
}

}  // namespace platform
