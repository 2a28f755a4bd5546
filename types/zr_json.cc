/*
 * Converts between nlohmann::json and ZR_TAny. FromJson dispatches on the JSON type and recurses
 * into arrays and objects; an object first goes through Marked, which recognises the marker keys,
 * and otherwise becomes a tree. Integer is the single gate for every integer read, and every
 * refusal goes through Refuse, which throws ZR_EIllegalCast. ToJson walks a value the other way;
 * Typed style adds the markers FromJson needs to restore the exact type, Display style leaves them
 * out.
 */
#include "types/zr_json.h"

#include <limits>

namespace zr_json {
namespace {

using nlohmann::json;

[[noreturn]] void Refuse(const std::string& what) {
  ZR_THROW(ZR_EIllegalCast(ZR_TString("JSON value cannot be read: " + what)));
}

// An unsigned value above INT64_MAX is clamped rather than converted, so it cannot wrap to a
// negative number; every `high` passed here is at most UINT32_MAX, so the clamped value is always
// refused. A non-integer such as 1.5 fails the first check.
int64_t Integer(const json& j, int64_t low, int64_t high, const char* what) {
  if (!j.is_number_integer()) Refuse(std::string(what) + " needs an integer");
  int64_t v = j.is_number_unsigned() && j.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)
                  ? INT64_MAX
                  : j.get<int64_t>();
  if (v < low || v > high) Refuse(std::string(what) + " out of range: " + j.dump());
  return v;
}

// A marked object ("$array", "$url", "$u8", …), or nothing when `j` is a plain object.
std::optional<ZR_TAny> Marked(const json& j) {
  // Checked before the size test because "$base" may sit beside it; other keys are ignored.
  // Without "$base" the lower bound is 1, matching ToJson, which writes "$base" only for a bound
  // other than 1.
  if (j.contains("$array")) {
    const json& items = j["$array"];
    if (!items.is_array()) Refuse("$array needs an array");
    int base = j.contains("$base") ? static_cast<int>(Integer(j["$base"], INT32_MIN, INT32_MAX,
                                                              "$base"))
                                   : 1;
    ZR_TArray array(base);
    for (const auto& item : items) array.Add(FromJson(item));
    return ZR_TAny(array);
  }
  // The other markers must be the object's only key: {"$u8": 1, "x": 2} is read as a plain tree.
  if (j.size() != 1) return std::nullopt;
  auto only = j.begin();
  const std::string& key = only.key();
  const json& v = only.value();
  if (key == "$url") {
    if (!v.is_string()) Refuse("$url needs a string");
    return ZR_TAny(ZR_TURL(ZR_TString(v.get<std::string>())));
  }
  // For example {"$u16": 70000} is refused because 70000 exceeds 65535.
  if (key == "$u8") return ZR_TAny(static_cast<uint8_t>(Integer(v, 0, UINT8_MAX, "$u8")));
  if (key == "$u16") return ZR_TAny(static_cast<uint16_t>(Integer(v, 0, UINT16_MAX, "$u16")));
  if (key == "$i32") {
    return ZR_TAny(static_cast<int32_t>(Integer(v, INT32_MIN, INT32_MAX, "$i32")));
  }
  // A single ordinary key, such as {"Port": 80}, is a plain one-entry object.
  return std::nullopt;
}

// Standard base64 with '=' padding, four characters per group of three bytes. For "hi!?", "hi!"
// gives "aGkh"; '?' alone gives n = 0x3f0000, indexes 15 and 48, "Pw", then "==".
std::string Base64(const std::vector<uint8_t>& bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < bytes.size(); i += 3) {
    uint32_t n = static_cast<uint32_t>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) n |= static_cast<uint32_t>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) n |= bytes[i + 2];
    out += kAlphabet[n >> 18 & 63];
    out += kAlphabet[n >> 12 & 63];
    out += i + 1 < bytes.size() ? kAlphabet[n >> 6 & 63] : '=';
    out += i + 2 < bytes.size() ? kAlphabet[n & 63] : '=';
  }
  return out;
}

}  // namespace

ZR_TAny FromJson(const json& j) {
  switch (j.type()) {
    case json::value_t::null: return ZR_TAny();
    case json::value_t::boolean: return ZR_TAny(j.get<bool>());
    case json::value_t::string: return ZR_TAny(ZR_TString(j.get<std::string>()));
    case json::value_t::number_unsigned:
    case json::value_t::number_integer: {
      // Negatives become Int32, zero and above UInt32, so "4294967296" and "-2147483649" are
      // refused; an unmarked non-negative number never reads back as Int32.
      int64_t v = Integer(j, INT32_MIN, UINT32_MAX, "integer");
      return v < 0 ? ZR_TAny(static_cast<int32_t>(v)) : ZR_TAny(static_cast<uint32_t>(v));
    }
    case json::value_t::array: {
      ZR_TList list;
      for (const auto& item : j) list.Add(FromJson(item));
      return ZR_TAny(std::move(list));
    }
    case json::value_t::object: {
      if (auto marked = Marked(j)) return *marked;
      ZR_TTree tree;
      for (const auto& [key, item] : j.items()) tree.Add(ZR_TString(key), FromJson(item));
      return ZR_TAny(std::move(tree));
    }
    // Any other JSON type, such as a fraction, is refused with its text; Refuse does not return.
    default: Refuse(j.dump());
  }
}

json ToJson(const ZR_TAny& value, Style style) {
  bool typed = style == Style::Typed;
  switch (value.Type()) {
    // JSON null reads back as the illegal value.
    case ZR_TType::Illegal: return nullptr;
    case ZR_TType::Bool: return *value.DynamicCast<bool>();
    case ZR_TType::UInt8: {
      unsigned v = *value.DynamicCast<uint8_t>();
      return typed ? json{{"$u8", v}} : json(v);
    }
    case ZR_TType::UInt16: {
      unsigned v = *value.DynamicCast<uint16_t>();
      return typed ? json{{"$u16", v}} : json(v);
    }
    // Never marked, since an unmarked non-negative integer already reads back as UInt32.
    case ZR_TType::UInt32: return *value.DynamicCast<uint32_t>();
    case ZR_TType::Int32: {
      int32_t v = *value.DynamicCast<int32_t>();
      // Only non-negative values need "$i32"; a negative integer reads back as Int32 without it.
      return typed && v >= 0 ? json{{"$i32", v}} : json(v);
    }
    case ZR_TType::String: return value.DynamicCast<ZR_TString>()->str();
    case ZR_TType::URL: {
      const std::string& text = value.DynamicCast<ZR_TURL>()->Text().str();
      return typed ? json{{"$url", text}} : json(text);
    }
    // Time, data blocks, user info and exceptions have no marker; FromJson reads them back as a
    // string or a tree.
    case ZR_TType::Time: return value.PrintString().str();
    case ZR_TType::DataBlock:
      return json{{"base64", Base64(value.DynamicCast<ZR_TDataBlock>()->Bytes())}};
    case ZR_TType::List: {
      json out = json::array();
      for (const auto& item : *value.DynamicCast<ZR_TList>()) out.push_back(ToJson(item, style));
      return out;
    }
    case ZR_TType::Array: {
      const auto& array = *value.DynamicCast<ZR_TArray>();
      json items = json::array();
      for (const auto& item : array.Elements()) items.push_back(ToJson(item, style));
      // Display style drops the bound, leaving a plain array that reads back as a list.
      if (!typed) return items;
      json out{{"$array", items}};
      if (array.LowerBound() != 1) out["$base"] = array.LowerBound();
      return out;
    }
    case ZR_TType::Dict: {
      json out = json::object();
      for (const auto& [key, item] : *value.DynamicCast<ZR_TDict>()) out[key] = ToJson(item, style);
      return out;
    }
    case ZR_TType::Tree: {
      json out = json::object();
      for (const auto& [key, item] : *value.DynamicCast<ZR_TTree>()) {
        // Tree keys are ZR_TString and need str(); dict keys go in as they are.
        out[key.str()] = ToJson(item, style);
      }
      return out;
    }
    case ZR_TType::UserInfo: {
      const auto& user = *value.DynamicCast<ZR_TUserInfo>();
      return json{{"name", user.UserID().str()}, {"domain", user.Domain().str()}};
    }
    case ZR_TType::Exception: {
      const auto& e = *value.DynamicCast<ZR_EException>();
      return json{{"class", e.ClassName()},
                  {"message", e.ZR_Message().str()},
                  {"data", ToJson(e.ZR_Data(), style)}};
    }
  }
  // Reached only for a type value outside the cases above.
  return nullptr;
}

}  // namespace zr_json
