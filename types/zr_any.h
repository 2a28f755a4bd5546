// ZR_TAny: a value of any library type, holding it with its exact type (a 16-bit and a
// 32-bit integer stay distinct). Value semantics: copying copies the contents deeply
// (exceptions, being immutable, are shared). Not thread-safe for concurrent mutation.
#pragma once

#include <cstdint>
#include <memory>
#include <type_traits>
#include <variant>

#include "types/zr_string.h"
#include "types/zr_time.h"
#include "types/zr_values.h"

class ZR_TList;
class ZR_TArray;
class ZR_TDict;
class ZR_TTree;
class ZR_EException;

using ZR_TBool = bool;
using ZR_TUInt8 = uint8_t;
using ZR_TUInt16 = uint16_t;
using ZR_TUInt32 = uint32_t;
using ZR_TInt32 = int32_t;

/// The type of a ZR_TAny; the numbers are also the wire's type tags.
enum class ZR_TType : uint8_t {
  Illegal = 0,
  Bool,
  UInt8,
  UInt16,
  UInt32,
  Int32,
  String,
  URL,
  Time,
  DataBlock,
  List,
  Array,
  Dict,
  Tree,
  UserInfo,
  Exception,
};

class ZR_TAny {
 public:
  /// The illegal value: "no value".
  ZR_TAny();
  static ZR_TAny Illegal() { return ZR_TAny(); }

  ZR_TAny(bool v);
  ZR_TAny(uint8_t v);
  ZR_TAny(uint16_t v);
  ZR_TAny(uint32_t v);
  ZR_TAny(int32_t v);
  ZR_TAny(const char* v);
  ZR_TAny(const ZR_TString& v);
  ZR_TAny(const ZR_TURL& v);
  ZR_TAny(const ZR_TTime& v);
  ZR_TAny(const ZR_TDataBlock& v);
  ZR_TAny(ZR_TDataBlock&& v);
  ZR_TAny(const ZR_TList& v);
  ZR_TAny(ZR_TList&& v);
  ZR_TAny(const ZR_TArray& v);
  ZR_TAny(const ZR_TDict& v);
  ZR_TAny(ZR_TDict&& v);
  ZR_TAny(const ZR_TTree& v);
  ZR_TAny(ZR_TTree&& v);
  ZR_TAny(const ZR_TUserInfo& v);
  /// Holds a copy of the exception, of its most derived class.
  ZR_TAny(const ZR_EException& v);
  ZR_TAny(std::shared_ptr<const ZR_EException> v);

  ZR_TAny(const ZR_TAny& other);
  ZR_TAny(ZR_TAny&& other) noexcept;
  ZR_TAny& operator=(const ZR_TAny& other);
  ZR_TAny& operator=(ZR_TAny&& other) noexcept;
  ~ZR_TAny();

  ZR_TType Type() const { return static_cast<ZR_TType>(value_.index()); }
  bool IsIllegal() const { return value_.index() == 0; }
  /// The class name of the held value ("ZR_TUInt16", "ZR_TDict", an exception's class, …).
  const char* ClassName() const;

  /// The held value when it is exactly of type T (or, for exceptions, of class T or a
  /// class derived from it); null otherwise.
  template <class T>
  const T* DynamicCast() const;
  template <class T>
  T* DynamicCast() {
    return const_cast<T*>(static_cast<const ZR_TAny*>(this)->DynamicCast<T>());
  }
  /// By class name: the held value when its class is `className`, else null. For an
  /// exception, a base class name matches as well.
  const void* DynamicCast(const char* className) const;

  /// The held value as T, or throws ZR_EIllegalCast naming both types.
  template <class T>
  const T& As() const& {
    if (const T* p = DynamicCast<T>()) return *p;
    ThrowIllegalCast(TypeNameOf<T>());
  }
  /// On a temporary (a reply, say) the value is moved out, so that no reference into the
  /// temporary outlives it.
  template <class T>
  T As() && {
    if (T* p = DynamicCast<T>()) return std::move(*p);
    ThrowIllegalCast(TypeNameOf<T>());
  }

  /// Printed form: plain text for logs ("1234", "abc", a list as [a, b]).
  ZR_TString PrintString() const;
  /// Human-readable form: strings in double quotes, containers spelled out.
  ZR_TString ReadableString() const;

  friend bool operator==(const ZR_TAny& a, const ZR_TAny& b);

  /// The class name of T as ClassName() spells it.
  template <class T>
  static const char* TypeNameOf();

 private:
  using Storage =
      std::variant<std::monostate, bool, uint8_t, uint16_t, uint32_t, int32_t, ZR_TString, ZR_TURL,
                   ZR_TTime, ZR_TDataBlock, std::unique_ptr<ZR_TList>, std::unique_ptr<ZR_TArray>,
                   std::unique_ptr<ZR_TDict>, std::unique_ptr<ZR_TTree>, ZR_TUserInfo,
                   std::shared_ptr<const ZR_EException>>;
  static constexpr size_t kException = 15;

  [[noreturn]] void ThrowIllegalCast(const char* wanted) const;
  static const ZR_EException* ExceptionCast(const ZR_EException* e, const char* className);

  Storage value_;
};

template <class T>
const char* ZR_TAny::TypeNameOf() {
  if constexpr (std::is_same_v<T, bool>) return "ZR_TBool";
  else if constexpr (std::is_same_v<T, uint8_t>) return "ZR_TUInt8";
  else if constexpr (std::is_same_v<T, uint16_t>) return "ZR_TUInt16";
  else if constexpr (std::is_same_v<T, uint32_t>) return "ZR_TUInt32";
  else if constexpr (std::is_same_v<T, int32_t>) return "ZR_TInt32";
  else if constexpr (std::is_same_v<T, ZR_TString>) return "ZR_TString";
  else if constexpr (std::is_same_v<T, ZR_TURL>) return "ZR_TURL";
  else if constexpr (std::is_same_v<T, ZR_TTime>) return "ZR_TTime";
  else if constexpr (std::is_same_v<T, ZR_TDataBlock>) return "ZR_TDataBlock";
  else if constexpr (std::is_same_v<T, ZR_TList>) return "ZR_TList";
  else if constexpr (std::is_same_v<T, ZR_TArray>) return "ZR_TArray";
  else if constexpr (std::is_same_v<T, ZR_TDict>) return "ZR_TDict";
  else if constexpr (std::is_same_v<T, ZR_TTree>) return "ZR_TTree";
  else if constexpr (std::is_same_v<T, ZR_TUserInfo>) return "ZR_TUserInfo";
  else return T::ClassObject()->Name().c_str();
}

template <class T>
const T* ZR_TAny::DynamicCast() const {
  if constexpr (std::is_same_v<T, ZR_TList> || std::is_same_v<T, ZR_TArray> ||
                std::is_same_v<T, ZR_TDict> || std::is_same_v<T, ZR_TTree>) {
    auto* p = std::get_if<std::unique_ptr<T>>(&value_);
    return p ? p->get() : nullptr;
  } else if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, uint8_t> ||
                       std::is_same_v<T, uint16_t> || std::is_same_v<T, uint32_t> ||
                       std::is_same_v<T, int32_t> || std::is_same_v<T, ZR_TString> ||
                       std::is_same_v<T, ZR_TURL> || std::is_same_v<T, ZR_TTime> ||
                       std::is_same_v<T, ZR_TDataBlock> || std::is_same_v<T, ZR_TUserInfo>) {
    return std::get_if<T>(&value_);
  } else {
    auto* p = std::get_if<kException>(&value_);
    return p && *p ? dynamic_cast<const T*>(p->get()) : nullptr;
  }
}
