/*
 * Implements ZR_TAny on a std::variant whose alternative index doubles as its ZR_TType and as the
 * index into a class-name table. Scalars, strings and other plain values are stored inline, the
 * four containers are boxed in unique_ptr and deep-copied on assignment, and exceptions are held
 * through a shared_ptr that copies share. Casting by type goes through std::get_if, casting by
 * name through the name table or, for exceptions, the exception's own class check. PrintString and
 * ReadableString both walk the value with one recursive writer that differs only in whether a
 * top-level string is quoted.
 */
#include "types/zr_any.h"

#include <charconv>
#include <cstring>

#include "types/zr_containers.h"
#include "types/zr_exception.h"
#include "types/zr_hex_escape.h"

namespace {

// Deep-copies a boxed container; a null box, as a moved-from value holds, becomes a new empty
// container, so the copy is never null.
template <class T>
std::unique_ptr<T> Boxed(const std::unique_ptr<T>& p) {
  return p ? std::make_unique<T>(*p) : std::make_unique<T>();
}

// Indexed by value_.index(), so the order must match both the Storage alternatives and ZR_TType:
// 16 names for 16 alternatives.
constexpr const char* kClassNames[] = {
    "ZR_TIllegal", "ZR_TBool",  "ZR_TUInt8", "ZR_TUInt16", "ZR_TUInt32", "ZR_TInt32",
    "ZR_TString",  "ZR_TURL",   "ZR_TTime",  "ZR_TDataBlock", "ZR_TList", "ZR_TArray",
    "ZR_TDict",    "ZR_TTree",  "ZR_TUserInfo", "ZR_EException"};

void AppendQuoted(ZR_TString& out, const ZR_TString& text) {
  // Built in one string and appended once: a traced request quotes its arguments, and
  // a string per character made that a noticeable part of the trace's cost.
  std::string quoted;
  quoted.reserve(text.str().size() + 2);
  quoted += '"';
  for (char c : text.str()) {
    // The unsigned view keeps bytes at or above 0x80 from reading as negative, so they are copied
    // as they are instead of being escaped as control characters.
    unsigned char u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      quoted += '\\';
      quoted += c;
    } else if (u < 0x20) {
      ZR_AppendHexEscape(quoted, u);
    } else {
      quoted += c;
    }
  }
  quoted += '"';
  out += ZR_TString(std::move(quoted));
}

/// Appends `value` in decimal (a traced request prints its numbers this way, which costs
/// less than a printf-style format).
template <class Integer>
void AppendNumber(ZR_TString& out, Integer value) {
  // Sixteen chars cover the longest output, "-2147483648" with 11 chars; to_chars writes no
  // terminator, so the view is cut at the returned end.
  char digits[16];
  char* end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out += ZR_TString(std::string_view(digits, static_cast<size_t>(end - digits)));
}

// Writes a value; `quoted` puts strings in double quotes (always inside containers).
void Write(ZR_TString& out, const ZR_TAny& v, bool quoted);

// Keys are always quoted and values written in quoted form, e.g. {"a": 1, "b": "x"}.
template <class Pairs>
void WriteKeyed(ZR_TString& out, const Pairs& pairs) {
  out += "{";
  bool first = true;
  for (const auto& [key, value] : pairs) {
    if (!first) out += ", ";
    first = false;
    AppendQuoted(out, ZR_TString(key));
    out += ": ";
    Write(out, value, true);
  }
  out += "}";
}

// Writes only the comma-separated items; callers add the brackets, so an array can put its bound
// in front.
template <class Items>
void WriteSequence(ZR_TString& out, const Items& items) {
  bool first = true;
  for (const auto& item : items) {
    if (!first) out += ", ";
    first = false;
    Write(out, item, true);
  }
}

// `quoted` matters only for a top-level string: nested values are always written quoted, so even
// PrintString shows a list of strings as ["a", "b"].
void Write(ZR_TString& out, const ZR_TAny& v, bool quoted) {
  switch (v.Type()) {
    case ZR_TType::Illegal: out += "<illegal>"; break;
    case ZR_TType::Bool: out += *v.DynamicCast<bool>() ? "true" : "false"; break;
    case ZR_TType::UInt8: AppendNumber(out, *v.DynamicCast<uint8_t>()); break;
    case ZR_TType::UInt16: AppendNumber(out, *v.DynamicCast<uint16_t>()); break;
    case ZR_TType::UInt32: AppendNumber(out, *v.DynamicCast<uint32_t>()); break;
    case ZR_TType::Int32: AppendNumber(out, *v.DynamicCast<int32_t>()); break;
    case ZR_TType::String:
      if (quoted) {
        AppendQuoted(out, *v.DynamicCast<ZR_TString>());
      } else {
        out += *v.DynamicCast<ZR_TString>();
      }
      break;
    case ZR_TType::URL: out += v.DynamicCast<ZR_TURL>()->Text(); break;
    case ZR_TType::Time:
      out += v.DynamicCast<ZR_TTime>()->Format("%Y-%m-%d %H:%M:%S");
      break;
    case ZR_TType::DataBlock:
      out += ZR_TString::Format("<%zu bytes>", v.DynamicCast<ZR_TDataBlock>()->Size());
      break;
    case ZR_TType::List:
      out += "[";
      WriteSequence(out, *v.DynamicCast<ZR_TList>());
      out += "]";
      break;
    case ZR_TType::Array: {
      const auto& a = *v.DynamicCast<ZR_TArray>();
      // The lower bound leads the items: bound 1 with items 5 and 6 gives "[1: 5, 6]".
      out += ZR_TString::Format("[%d: ", a.LowerBound());
      WriteSequence(out, a.Elements());
      out += "]";
      break;
    }
    case ZR_TType::Dict: WriteKeyed(out, *v.DynamicCast<ZR_TDict>()); break;
    case ZR_TType::Tree: {
      out += "tree";
      const auto& t = *v.DynamicCast<ZR_TTree>();
      // The tree's keys become std::string to fit WriteKeyed, while the values are referenced
      // rather than copied; the output is "tree" followed by the keyed form.
      std::vector<std::pair<std::string, const ZR_TAny&>> pairs;
      for (const auto& [key, value] : t) pairs.emplace_back(key.str(), value);
      WriteKeyed(out, pairs);
      break;
    }
    case ZR_TType::UserInfo: {
      const auto& u = *v.DynamicCast<ZR_TUserInfo>();
      out += u.Domain() + "\\" + u.UserID();
      break;
    }
    case ZR_TType::Exception: out += v.DynamicCast<ZR_EException>()->PrintString(); break;
  }
}

}  // namespace

ZR_TAny::ZR_TAny() = default;
ZR_TAny::ZR_TAny(bool v) : value_(v) {}
ZR_TAny::ZR_TAny(uint8_t v) : value_(v) {}
ZR_TAny::ZR_TAny(uint16_t v) : value_(v) {}
ZR_TAny::ZR_TAny(uint32_t v) : value_(v) {}
ZR_TAny::ZR_TAny(int32_t v) : value_(v) {}
// Without this overload a string literal would convert to bool, since a standard pointer
// conversion beats a user-defined one.
ZR_TAny::ZR_TAny(const char* v) : value_(ZR_TString(v)) {}
ZR_TAny::ZR_TAny(const ZR_TString& v) : value_(v) {}
ZR_TAny::ZR_TAny(const ZR_TURL& v) : value_(v) {}
ZR_TAny::ZR_TAny(const ZR_TTime& v) : value_(v) {}
ZR_TAny::ZR_TAny(const ZR_TDataBlock& v) : value_(v) {}
ZR_TAny::ZR_TAny(ZR_TDataBlock&& v) : value_(std::move(v)) {}
// Containers are boxed because they are only forward-declared in the header; the destructor is
// defaulted in this file, where their types are complete.
ZR_TAny::ZR_TAny(const ZR_TList& v) : value_(std::make_unique<ZR_TList>(v)) {}
ZR_TAny::ZR_TAny(ZR_TList&& v) : value_(std::make_unique<ZR_TList>(std::move(v))) {}
ZR_TAny::ZR_TAny(const ZR_TArray& v) : value_(std::make_unique<ZR_TArray>(v)) {}
ZR_TAny::ZR_TAny(const ZR_TDict& v) : value_(std::make_unique<ZR_TDict>(v)) {}
ZR_TAny::ZR_TAny(ZR_TDict&& v) : value_(std::make_unique<ZR_TDict>(std::move(v))) {}
ZR_TAny::ZR_TAny(const ZR_TTree& v) : value_(std::make_unique<ZR_TTree>(v)) {}
ZR_TAny::ZR_TAny(ZR_TTree&& v) : value_(std::make_unique<ZR_TTree>(std::move(v))) {}
ZR_TAny::ZR_TAny(const ZR_TUserInfo& v) : value_(v) {}
// Clone keeps the exception's dynamic class; later copies of this value share that one clone.
ZR_TAny::ZR_TAny(const ZR_EException& v)
    : value_(std::shared_ptr<const ZR_EException>(v.Clone())) {}
// A null pointer leaves the value illegal instead of storing an empty exception slot.
ZR_TAny::ZR_TAny(std::shared_ptr<const ZR_EException> v) {
  if (v) value_ = std::move(v);
}

// value_ starts as monostate and is then filled by the copy assignment below.
ZR_TAny::ZR_TAny(const ZR_TAny& other) { *this = other; }
ZR_TAny::ZR_TAny(ZR_TAny&& other) noexcept = default;
ZR_TAny& ZR_TAny::operator=(ZR_TAny&& other) noexcept = default;
ZR_TAny::~ZR_TAny() = default;

ZR_TAny& ZR_TAny::operator=(const ZR_TAny& other) {
  if (this == &other) return *this;
  // unique_ptr cannot be copied, so the boxed containers go through Boxed for a deep copy, while
  // every other alternative, the exception's shared_ptr included, is copied as it is.
  std::visit(
      [this](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::unique_ptr<ZR_TList>> ||
                      std::is_same_v<V, std::unique_ptr<ZR_TArray>> ||
                      std::is_same_v<V, std::unique_ptr<ZR_TDict>> ||
                      std::is_same_v<V, std::unique_ptr<ZR_TTree>>) {
          // The new box is built before the old value is released.
          value_ = Boxed(v);
        } else {
          value_ = v;
        }
      },
      other.value_);
  return *this;
}

bool operator==(const ZR_TAny& a, const ZR_TAny& b) {
  // Different alternatives never compare equal, so a uint16_t 5 differs from a uint32_t 5.
  if (a.value_.index() != b.value_.index()) return false;
  return std::visit(
      [&b](const auto& x) -> bool {
        using V = std::decay_t<decltype(x)>;
        // std::get cannot throw here, since both indices were checked equal.
        const auto& y = std::get<V>(b.value_);
        // Exceptions compare by class name, message and data, not by identity, so two separate
        // clones of one exception are equal.
        if constexpr (std::is_same_v<V, std::shared_ptr<const ZR_EException>>) {
          return std::strcmp(x->ClassName(), y->ClassName()) == 0 &&
                 x->ZR_Message() == y->ZR_Message() && x->ZR_Data() == y->ZR_Data();
        } else if constexpr (std::is_same_v<V, std::unique_ptr<ZR_TList>> ||
                             std::is_same_v<V, std::unique_ptr<ZR_TArray>> ||
                             std::is_same_v<V, std::unique_ptr<ZR_TDict>> ||
                             std::is_same_v<V, std::unique_ptr<ZR_TTree>>) {
          return *x == *y;
        } else {
          return x == y;
        }
      },
      a.value_);
}

// Exceptions report their own class name; every other value reports its entry in the table.
const char* ZR_TAny::ClassName() const {
  if (auto* e = DynamicCast<ZR_EException>()) return e->ClassName();
  return kClassNames[value_.index()];
}

// A null exception yields null; otherwise IsA decides, which also accepts base class names.
const ZR_EException* ZR_TAny::ExceptionCast(const ZR_EException* e, const char* className) {
  return e && e->IsA(className) ? e : nullptr;
}

// Apart from exceptions the match is exact: asking a uint32_t value for "ZR_TUInt16" gives null.
const void* ZR_TAny::DynamicCast(const char* className) const {
  if (className == nullptr) return nullptr;
  if (auto* e = DynamicCast<ZR_EException>()) return ExceptionCast(e, className);
  // The IsIllegal test keeps "ZR_TIllegal" from matching the empty value, so an illegal value
  // never casts to anything.
  if (std::strcmp(className, kClassNames[value_.index()]) != 0 || IsIllegal()) return nullptr;
  return std::visit(
      [](const auto& v) -> const void* {
        using V = std::decay_t<decltype(v)>;
        // These alternatives were already handled above, but visit needs a branch for each of them
        // to compile.
        if constexpr (std::is_same_v<V, std::monostate> ||
                      std::is_same_v<V, std::shared_ptr<const ZR_EException>>) {
          return nullptr;
        } else if constexpr (std::is_same_v<V, std::unique_ptr<ZR_TList>> ||
                             std::is_same_v<V, std::unique_ptr<ZR_TArray>> ||
                             std::is_same_v<V, std::unique_ptr<ZR_TDict>> ||
                             std::is_same_v<V, std::unique_ptr<ZR_TTree>>) {
          // Returns the boxed container itself, not the unique_ptr that holds it.
          return v.get();
        } else {
          return &v;
        }
      },
      value_);
}

void ZR_TAny::ThrowIllegalCast(const char* wanted) const {
  // The message names both sides, e.g. "Cannot cast ZR_TUInt16 to ZR_TUInt32".
  ZR_THROW(ZR_EIllegalCast(ZR_TString::Format("Cannot cast %s to %s", ClassName(), wanted)));
}

// A top-level string is written bare: abc prints as abc, while ReadableString gives "abc".
ZR_TString ZR_TAny::PrintString() const {
  ZR_TString out;
  Write(out, *this, false);
  return out;
}

ZR_TString ZR_TAny::ReadableString() const {
  ZR_TString out;
  Write(out, *this, true);
  return out;
}
