/*
 * Converts between UTF-8 text and UTF-16LE bytes, refusing malformed input instead of replacing
 * it. Both functions clear their output first, so on false it holds only what was converted before
 * the bad spot.
 */
#include "service/utf16.h"

#include "types/zr_string.h"

namespace service {
namespace {

// Low byte first: 0x20AC becomes AC 20. Callers pass only values below 0x10000.
void AppendUnit(std::vector<uint8_t>& bytes, uint32_t unit) {
  bytes.push_back(static_cast<uint8_t>(unit & 0xff));
  bytes.push_back(static_cast<uint8_t>(unit >> 8));
}

/// The length of the UTF-8 sequence that `lead` begins; 0 when it begins none.
size_t SequenceLength(uint8_t lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xe0) == 0xc0) return 2;
  if ((lead & 0xf0) == 0xe0) return 3;
  if ((lead & 0xf8) == 0xf0) return 4;
  return 0;
}

bool IsSurrogate(uint32_t c) { return c >= 0xd800 && c <= 0xdfff; }

}  // namespace

bool Utf8ToUtf16Le(const std::string& text, std::vector<uint8_t>& bytes) {
  // The smallest character that needs a sequence of each length: smaller ones are overlong.
  static constexpr uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
  bytes.clear();
  for (size_t i = 0; i < text.size();) {
    auto lead = static_cast<uint8_t>(text[i]);
    size_t length = SequenceLength(lead);
    if (length == 0 || i + length > text.size()) return false;
    // Strips the lead's length marker: for length 3, 0x7f >> 3 = 0x0f keeps the four payload bits
    // of 1110xxxx.
    uint32_t c = length == 1 ? lead : lead & (0x7fu >> length);
    for (size_t k = 1; k < length; ++k) {
      auto next = static_cast<uint8_t>(text[i + k]);
      if ((next & 0xc0) != 0x80) return false;
      c = (c << 6) | (next & 0x3f);
    }
    // Overlong forms fail here: C0 80 decodes to 0, below kSmallest[2] = 0x80.
    if (c < kSmallest[length] || c > 0x10ffff || IsSurrogate(c)) return false;
    if (c >= 0x10000) {
      // U+1F600: 0xF600 >> 10 = 0x3D gives 0xD83D, and 0xF600 & 0x3ff = 0x200 gives 0xDE00.
      AppendUnit(bytes, 0xd800 + ((c - 0x10000) >> 10));
      AppendUnit(bytes, 0xdc00 + ((c - 0x10000) & 0x3ff));
    } else {
      AppendUnit(bytes, c);
    }
    i += length;
  }
  return true;
}

bool Utf16LeToUtf8(const std::vector<uint8_t>& bytes, std::string& text) {
  if (bytes.size() % 2 != 0) return false;
  auto unit = [&](size_t i) { return static_cast<uint32_t>(bytes[i] | bytes[i + 1] << 8); };
  text.clear();
  for (size_t i = 0; i < bytes.size(); i += 2) {
    uint32_t c = unit(i);
    if (c >= 0xd800 && c <= 0xdbff) {  // a high surrogate: its low partner must follow
      if (i + 2 >= bytes.size() || unit(i + 2) < 0xdc00 || unit(i + 2) > 0xdfff) return false;
      c = 0x10000 + ((c - 0xd800) << 10) + (unit(i + 2) - 0xdc00);
      i += 2;
    } else if (IsSurrogate(c)) {
      return false;
    }
    ZR_AppendUtf8(text, c);
  }
  return true;
}

}  // namespace service
