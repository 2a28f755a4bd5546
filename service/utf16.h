// UTF-16LE, the encoding in which the password store keeps passwords and derives its key.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace service {

/// The UTF-16LE bytes of the UTF-8 `text` (two bytes per character, four for one beyond
/// U+FFFF). False when `text` is no UTF-8: a bad sequence, an overlong form, a surrogate
/// or a value beyond U+10FFFF.
bool Utf8ToUtf16Le(const std::string& text, std::vector<uint8_t>& bytes);

/// The UTF-8 text of the UTF-16LE `bytes`. False for an odd number of bytes or a surrogate
/// without its partner.
bool Utf16LeToUtf8(const std::vector<uint8_t>& bytes, std::string& text);

}  // namespace service
