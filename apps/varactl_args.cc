/*
 * Turns varactl's TYPE:VALUE words into ZR_TAny values, and checks an argument count against the
 * daemon's method catalogue. ParseArgument splits at the first colon, so the value may itself hold
 * colons, and picks the conversion by the type prefix; every malformed input ends in Refuse, which
 * throws ZR_EIllegalCast with the whole argument quoted. CheckArgumentCount derives the least and
 * most counts from the method's argument specs and returns an empty string when the count fits, or
 * when the method is not in the catalogue; otherwise it returns a one-line message listing each
 * position's meaning.
 */
#include "apps/varactl_args.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "daemon/method_catalogue.h"
#include "types/zr_json.h"

namespace varactl {
namespace {

[[noreturn]] void Refuse(const std::string& argument, const std::string& why) {
  ZR_THROW(ZR_EIllegalCast(ZR_TString("bad argument \"" + argument + "\": " + why)));
}

int64_t Integer(const std::string& argument, const std::string& text, int64_t low, int64_t high) {
  if (text.empty()) Refuse(argument, "no number");
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || v < low || v > high) Refuse(argument, "number out of range");
  return v;
}

}  // namespace

ZR_TAny ParseArgument(const std::string& argument) {
  auto colon = argument.find(':');
  if (colon == std::string::npos) Refuse(argument, "expected TYPE:VALUE");
  std::string type = argument.substr(0, colon);
  std::string text = argument.substr(colon + 1);
  // Returned as is, so "s:" gives an empty string and "s:a:b c" gives "a:b c".
  if (type == "s") return ZR_TAny(ZR_TString(text));
  if (type == "b") {
    if (text == "true" || text == "false") return ZR_TAny(text == "true");
    Refuse(argument, "expected true or false");
  }
  // The range check in Integer guarantees each narrowing cast keeps the value exactly.
  if (type == "u8") return ZR_TAny(static_cast<uint8_t>(Integer(argument, text, 0, UINT8_MAX)));
  if (type == "u16") return ZR_TAny(static_cast<uint16_t>(Integer(argument, text, 0, UINT16_MAX)));
  if (type == "u32") return ZR_TAny(static_cast<uint32_t>(Integer(argument, text, 0, UINT32_MAX)));
  if (type == "i32") {
    return ZR_TAny(static_cast<int32_t>(Integer(argument, text, INT32_MIN, INT32_MAX)));
  }
  if (type == "url") return ZR_TAny(ZR_TURL(ZR_TString(text)));
  if (type == "user") {
    // Split at the first backslash: the text before it is the domain, the text after it is the
    // name, given to ZR_TUserInfo in the order name, domain.
    auto slash = text.find('\\');
    if (slash == std::string::npos) Refuse(argument, "expected domain\\name");
    return ZR_TAny(
        ZR_TUserInfo(ZR_TString(text.substr(slash + 1)), ZR_TString(text.substr(0, slash))));
  }
  if (type == "json") {
    // Parsed with exceptions off, so invalid JSON comes back discarded rather than throwing.
    // zr_json::FromJson can still refuse values it cannot map, such as 1.5 or {"$u8": 300} in the
    // tests.
    auto json = nlohmann::json::parse(text, nullptr, false);
    if (json.is_discarded()) Refuse(argument, "not valid JSON");
    return zr_json::FromJson(json);
  }
  Refuse(argument, "unknown type " + type);
}

std::string CheckArgumentCount(const std::string& method, size_t given) {
  const name_service::MethodSpec* spec = name_service::FindMethodSpec(method);
  if (spec == nullptr) return {};
  // most is the highest position in the spec, and least is the highest position without an absent
  // default. A gap below that position is still required. Example: LogBlock reads only positions 2
  // and 3, so least = most = 3 and P1 must be sent.
  size_t least = 0, most = 0;
  for (const auto& argument : spec->arguments) {
    size_t position = static_cast<size_t>(argument.position);
    most = std::max(most, position);
    if (argument.absent == nullptr) least = std::max(least, position);
  }
  if (given >= least && given <= most) return {};
  // The meanings in order; a position the method does not read is "unused".
  std::string meanings;
  for (size_t position = 1; position <= most; ++position) {
    const auto* argument = name_service::FindArgument(*spec, static_cast<int>(position));
    meanings += (position == 1 ? "" : ", ") + std::string(argument ? argument->meaning : "unused");
  }
  // The wording depends on which bound is broken. Example: Servers has least 0 and most 1; given 2
  // gives "at most 1", so the result is "Servers takes at most 1 argument (server name or "*"), 2
  // given".
  std::string count = least == most   ? std::to_string(most)
                      : given < least ? "at least " + std::to_string(least)
                                      : "at most " + std::to_string(most);
  std::string what = most == 0 ? "no arguments" : count + (most == 1 ? " argument" : " arguments");
  if (most != 0) what += " (" + meanings + ")";
  return method + " takes " + what + ", " + std::to_string(given) + " given";
}

}  // namespace varactl
