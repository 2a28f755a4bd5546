/*
 * Implements the byte-based UTF-8 string. Narrow text is stored as it is, and wide text is encoded
 * one character at a time through ZR_AppendUtf8. wc_str decodes back and turns each malformed byte
 * into U+FFFD. Format sizes its output with a first vsnprintf into a stack buffer and formats
 * again only when that buffer is too small. The search and edit methods treat negative positions
 * as zero and report absence as -1 or an empty result.
 */
#include "types/zr_string.h"

#include <cstdarg>
#include <cstdio>
#include <cwchar>

const ZR_TString ZR_TString::sEmpty;

// The code point range picks the sequence length. For example, U+00FC is below 0x800 and becomes
// 0xC3 0xBC. Values from 0x110000 up are replaced by the encoding of U+FFFD.
void ZR_AppendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x110000) {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    ZR_AppendUtf8(out, 0xFFFD);
  }
}

ZR_TString::ZR_TString(const char* text, int length) {
  if (text == nullptr) return;
  // A negative length copies up to the terminator. Otherwise exactly length bytes are copied,
  // including any embedded zeros.
  if (length < 0) {
    text_ = text;
  } else {
    text_.assign(text, static_cast<size_t>(length));
  }
}

ZR_TString::ZR_TString(const wchar_t* text, int length) {
  if (text == nullptr) return;
  size_t n = length < 0 ? std::wcslen(text) : static_cast<size_t>(length);
  // Each wchar_t unit is converted on its own as one code point.
  for (size_t i = 0; i < n; ++i) ZR_AppendUtf8(text_, static_cast<char32_t>(text[i]));
}

ZR_TString ZR_TString::Format(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list copy;
  // The copy is needed because the sizing call uses up args. For example, a 1000-byte result gives
  // n = 1000, which does not fit in 256 bytes. The string is then sized to 1001 for vsnprintf's
  // terminator, filled, and cut back to 1000.
  va_copy(copy, args);
  char small[256];
  int n = std::vsnprintf(small, sizeof small, format, args);
  va_end(args);
  ZR_TString result;
  // A negative result is a formatting error and gives an empty string.
  if (n < 0) {
    va_end(copy);
    return result;
  }
  if (static_cast<size_t>(n) < sizeof small) {
    result.text_.assign(small, static_cast<size_t>(n));
  } else {
    result.text_.resize(static_cast<size_t>(n) + 1);
    std::vsnprintf(result.text_.data(), result.text_.size(), format, copy);
    result.text_.resize(static_cast<size_t>(n));
  }
  va_end(copy);
  return result;
}

std::wstring ZR_TString::wc_str() const {
  std::wstring out;
  size_t i = 0;
  while (i < text_.size()) {
    auto b = static_cast<unsigned char>(text_[i]);
    // The lead byte sets how many continuation bytes follow: 110xxxxx one, 1110xxxx two, 11110xxx
    // three. Any other byte from 0x80 up is invalid.
    int extra = b < 0x80 ? 0 : (b >> 5) == 6 ? 1 : (b >> 4) == 14 ? 2 : (b >> 3) == 30 ? 3 : -1;
    // A sequence that is invalid or would run past the end yields U+FFFD and advances one byte, so
    // decoding resumes at the next byte.
    if (extra < 0 || i + static_cast<size_t>(extra) >= text_.size()) {
      out += L'\uFFFD';
      ++i;
      continue;
    }
    // The mask keeps the payload bits of the lead. For example, 0xC3 0xBC gives 0x03, then (0x03
    // << 6) | 0x3C = 0xFC.
    char32_t c = extra == 0 ? b : (b & (0x3F >> extra));
    bool ok = true;
    for (int k = 1; k <= extra; ++k) {
      auto cont = static_cast<unsigned char>(text_[i + static_cast<size_t>(k)]);
      if ((cont & 0xC0) != 0x80) ok = false;
      c = (c << 6) | (cont & 0x3F);
    }
    out += ok ? static_cast<wchar_t>(c) : L'\uFFFD';
    i += ok ? static_cast<size_t>(extra) + 1 : 1;
  }
  return out;
}

int ZR_TString::Find(char c, int from) const {
  if (from < 0) from = 0;
  auto pos = text_.find(c, static_cast<size_t>(from));
  return pos == std::string::npos ? -1 : static_cast<int>(pos);
}

int ZR_TString::Find(const ZR_TString& text, int from) const {
  if (from < 0) from = 0;
  // A start past the end returns -1 without searching.
  if (static_cast<size_t>(from) > text_.size()) return -1;
  auto pos = text_.find(text.text_, static_cast<size_t>(from));
  return pos == std::string::npos ? -1 : static_cast<int>(pos);
}

ZR_TString ZR_TString::Substring(int start, int length) const {
  if (start < 0) start = 0;
  // A start at or past the end gives an empty string. substr cuts off a length that runs past the
  // end.
  if (static_cast<size_t>(start) >= text_.size()) return {};
  size_t n = length < 0 ? std::string::npos : static_cast<size_t>(length);
  return ZR_TString(text_.substr(static_cast<size_t>(start), n));
}

int ZR_TString::Replace(const ZR_TString& what, const ZR_TString& with, int from, int count) {
  if (what.Empty()) return 0;
  size_t pos = from < 0 ? 0 : static_cast<size_t>(from);
  int replaced = 0;
  while ((count == 0 || replaced < count) && (pos = text_.find(what.text_, pos)) != std::string::npos) {
    text_.replace(pos, what.text_.size(), with.text_);
    // The search resumes after the inserted text, so text it contains is never matched again. For
    // example, "aaa" with "a" replaced by "aa" and count 0 becomes "aaaaaa" after three
    // replacements.
    pos += with.text_.size();
    ++replaced;
  }
  return replaced;
}

void ZR_TString::Truncate(int n) {
  if (n < 0) n = 0;
  // A negative n empties the string. An n at or past the length changes nothing.
  if (static_cast<size_t>(n) < text_.size()) text_.resize(static_cast<size_t>(n));
}
