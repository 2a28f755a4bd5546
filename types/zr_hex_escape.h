// The "\xNN" form of a byte, which readable values and trace lines write in place of a
// character that would end a line or a quoted string.
#pragma once

#include <string>

inline void ZR_AppendHexEscape(std::string& out, unsigned char c) {
  constexpr char kDigits[] = "0123456789abcdef";
  out += "\\x";
  out += kDigits[c >> 4];
  out += kDigits[c & 0xf];
}
