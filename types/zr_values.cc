#include "types/zr_values.h"

namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

ZR_TString ZR_TURL::LocalName() const {
  const std::string& t = text_.str();
  static constexpr std::string_view kScheme = "file://";
  if (t.size() < kScheme.size() || t.compare(0, kScheme.size(), kScheme) != 0) return text_;
  // "file://host/path": the path begins at the first slash after the scheme.
  size_t start = t.find('/', kScheme.size());
  if (start == std::string::npos) return ZR_TString();
  std::string out;
  for (size_t i = start; i < t.size(); ++i) {
    // A % not followed by two hex digits is copied as it is.
    if (t[i] == '%' && i + 2 < t.size() && HexDigit(t[i + 1]) >= 0 && HexDigit(t[i + 2]) >= 0) {
      out += static_cast<char>(HexDigit(t[i + 1]) * 16 + HexDigit(t[i + 2]));
      i += 2;
    } else {
      out += t[i];
    }
  }
  return ZR_TString(out);
}

ZR_TURL ZR_TURL::LocalToURL(const ZR_TString& path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "file://";
  // Each byte is escaped on its own, so a two-byte UTF-8 character becomes two escapes.
  for (unsigned char c : path.str()) {
    bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '/' || c == '-' || c == '_' || c == '.' || c == '~';
    if (safe) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return ZR_TURL(ZR_TString(out));
}
