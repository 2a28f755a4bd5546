// ZR_TString: the text type of the value library. UTF-8 inside; lengths and positions
// count bytes. Value semantics; not thread-safe for concurrent mutation of one object.
#pragma once

#include <compare>
#include <string>
#include <string_view>

class ZR_TString {
 public:
  ZR_TString() = default;
  /// From narrow text; length -1 reads up to the terminating zero. Null gives "".
  ZR_TString(const char* text, int length = -1);
  /// From wide text (UTF-32 on Linux), converted to UTF-8.
  ZR_TString(const wchar_t* text, int length = -1);
  ZR_TString(std::string text) : text_(std::move(text)) {}
  ZR_TString(std::string_view text) : text_(text) {}

  /// printf-style construction.
  static ZR_TString Format(const char* format, ...) __attribute__((format(printf, 1, 2)));

  int Length() const { return static_cast<int>(text_.size()); }
  bool Empty() const { return text_.empty(); }
  const char* c_str() const { return text_.c_str(); }
  std::wstring wc_str() const;
  const std::string& str() const { return text_; }

  /// Position of the first occurrence at or after `from`, or -1.
  int Find(char c, int from = 0) const;
  int Find(const ZR_TString& text, int from = 0) const;
  bool StartsWith(const ZR_TString& prefix) const { return text_.starts_with(prefix.text_); }
  /// Up to `length` bytes from `start` (-1: to the end); out-of-range parts are cut off.
  ZR_TString Substring(int start, int length = -1) const;
  /// Replaces occurrences of `what` at or after `from`; `count` 0 replaces all of them.
  /// Returns how many were replaced. An empty `what` replaces nothing.
  int Replace(const ZR_TString& what, const ZR_TString& with, int from = 0, int count = 0);
  /// Keeps the first n bytes.
  void Truncate(int n);

  ZR_TString& operator+=(const ZR_TString& other) {
    text_ += other.text_;
    return *this;
  }
  friend ZR_TString operator+(ZR_TString a, const ZR_TString& b) { return a += b; }
  friend bool operator==(const ZR_TString& a, const ZR_TString& b) = default;
  friend std::strong_ordering operator<=>(const ZR_TString& a, const ZR_TString& b) = default;

  static const ZR_TString sEmpty;

 private:
  std::string text_;
};

/// Appends the UTF-8 form of character `c` to `out`; U+FFFD for a value beyond U+10FFFF.
void ZR_AppendUtf8(std::string& out, char32_t c);

template <>
struct std::hash<ZR_TString> {
  size_t operator()(const ZR_TString& s) const noexcept { return std::hash<std::string>()(s.str()); }
};
