#include "configdb/database_file.h"

#include <nlohmann/json.hpp>

#include "platform/whole_file.h"
#include "types/zr_json.h"

namespace configdb {
namespace {

using nlohmann::json;

// "LINE:COLUMN" (both from 1) of the byte at 1-based `position` in `text`, which is
// where the parser reports its fault.
std::string LineAndColumn(const std::string& text, size_t position) {
  size_t offset = std::min(position == 0 ? 0 : position - 1, text.size());
  size_t line = 1, lineStart = 0;
  for (size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') ++line, lineStart = i + 1;
  }
  return std::to_string(line) + ":" + std::to_string(offset - lineStart + 1);
}

// The parser's message without its own prefix ("[json.exception...] parse error at
// line 3, column 8: "), which would repeat the place.
std::string Reason(const json::parse_error& e) {
  std::string what = e.what();
  size_t colon = what.find(": ", what.find(']'));
  return colon == std::string::npos ? what : what.substr(colon + 2);
}

// The key path of the first value under `j` that the table cannot read.
std::string FaultPlace(const json& j, const std::string& where) {
  if (!j.is_object()) return where;
  for (const auto& [key, item] : j.items()) {
    try {
      zr_json::FromJson(item);
    } catch (const ZR_EIllegalCast&) {
      return FaultPlace(item, where.empty() ? key : where + "/" + key);
    }
  }
  return where;
}

}  // namespace

ZR_TTree LoadDatabase(const std::string& path) {
  std::string text, reason;
  if (platform::ReadWholeFile(path, text, reason) != 0) throw LoadError(reason);
  return ParseDatabase(text, path);
}

ZR_TTree ParseDatabase(const std::string& text, const std::string& path) {
  json document;
  try {
    document = json::parse(text);
  } catch (const json::parse_error& e) {
    throw LoadError(path + ":" + LineAndColumn(text, e.byte) + ": " + Reason(e));
  } catch (const json::exception& e) {  // a number too large for any type, say
    throw LoadError(path + ": " + e.what());
  }
  if (!document.is_object()) {
    throw LoadError(path + ": the database must be a JSON object, not " +
                    std::string(document.type_name()));
  }
  try {
    return zr_json::FromJson(document).As<ZR_TTree>();
  } catch (const ZR_EIllegalCast& e) {
    std::string place = FaultPlace(document, "");
    throw LoadError(path + ": at " + (place.empty() ? "the root" : place) + ": " +
                    e.ZR_Message().str());
  }
}

std::string EncodeDatabase(const ZR_TTree& root) {
  return zr_json::ToJson(ZR_TAny(root), zr_json::Style::Typed).dump(2) + "\n";
}

void CheckStorable(const ZR_TAny& value) {
  std::string text;
  try {
    text = zr_json::ToJson(value, zr_json::Style::Typed).dump();
  } catch (const json::exception& e) {  // text that is not UTF-8
    ZR_THROW(ZR_EIllegalCast(ZR_TString("The value cannot be stored: ") + e.what()));
  }
  bool same = false;
  try {
    same = zr_json::FromJson(json::parse(text)) == value;
  } catch (const ZR_EIllegalCast&) {  // a key such as "$u8" with a value it cannot take
  }
  if (!same) {
    ZR_THROW(ZR_EIllegalCast(
        ZR_TString("The value cannot be stored as it is: it holds a type or a key that the "
                   "database file has no form for"),
        ZR_TAny(ZR_TString(value.ClassName()))));
  }
}

}  // namespace configdb
