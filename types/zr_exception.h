// ZR_EException, the base of every failure, and ZR_TClass, the registry that knows each
// exception class by name with its parent and a factory. The registry lets a remote
// failure be recreated as an object of its own class on the receiving side.
//
// Throwing: ZR_THROW(ZRM_EServerNotFound(name)) records the source file and line and the
// stack, then throws a copy of the most derived class.
#pragma once

#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "types/zr_any.h"
#include "types/zr_string.h"

class ZR_EException;

/// One class known by name. Class objects live for the whole process; thread-safe.
class ZR_TClass final {
 public:
  using Factory = ZR_EException* (*)();

  /// The class object of `name`, created and registered on first use.
  static const ZR_TClass* GetClassObject(const char* name, size_t size, const ZR_TClass* parent,
                                         Factory factory);
  /// Marks a class as ready for use by name; false for a null class.
  static bool Initialize(const ZR_TClass* cls);
  /// The registered class of that name, or null.
  static const ZR_TClass* Find(std::string_view name);

  const std::string& Name() const { return name_; }
  const ZR_TClass* Parent() const { return parent_; }
  size_t Size() const { return size_; }
  /// True when this class is `name` or derives from it.
  bool IsKindOf(std::string_view name) const;
  /// A new default-constructed object of this class; the caller owns it.
  ZR_EException* Create() const { return factory_(); }

  ZR_TClass(std::string name, size_t size, const ZR_TClass* parent, Factory factory)
      : name_(std::move(name)), size_(size), parent_(parent), factory_(factory) {}

 private:
  std::string name_;
  size_t size_;
  const ZR_TClass* parent_;
  Factory factory_;
};

// Declares the class identity of an exception class: its class object, the dynamic
// information query, the polymorphic throw and copy. Inherits the base's constructors.
#define ZR_DECLARE_EXCEPTION(Class, Base)                              \
 public:                                                               \
  using Base::Base;                                                    \
  static const ZR_TClass* ClassObject();                               \
  const ZR_TClass* DynamicInfo() const override { return ClassObject(); } \
  [[noreturn]] void Throw() const override { throw *this; }            \
  ZR_EException* Clone() const override { return new Class(*this); }

#define ZR_DEFINE_EXCEPTION(Class, Base)                                              \
  const ZR_TClass* Class::ClassObject() {                                             \
    static const ZR_TClass* const cls = ZR_TClass::GetClassObject(                   \
        #Class, sizeof(Class), Base::ClassObject(), []() -> ZR_EException* { return new Class(); }); \
    return cls;                                                                       \
  }

class ZR_EException : public std::exception {
 public:
  ZR_EException();
  explicit ZR_EException(const ZR_TString& message);
  ZR_EException(const ZR_TString& message, const ZR_TAny& data);
  ZR_EException(const ZR_EException&);
  ZR_EException& operator=(const ZR_EException&);
  ~ZR_EException() override;

  const ZR_TString& ZR_Message() const { return message_; }
  const ZR_TAny& ZR_Data() const;
  const ZR_TString& ZR_ExceptionFile() const { return file_; }
  int ZR_ExceptionLine() const { return line_; }
  /// The stack at the throw, one frame per line, symbolised where possible.
  ZR_TString ZR_StackTrace() const;

  /// Records the throw site (the file's base name) and the current stack; returns *this.
  ZR_EException& __PREPARE_FOR_THROW__(int line, const char* file);
  /// Throws a copy of the most derived class.
  [[noreturn]] virtual void Throw() const { throw *this; }
  /// A heap copy of the most derived class; the caller owns it.
  virtual ZR_EException* Clone() const { return new ZR_EException(*this); }

  static const ZR_TClass* ClassObject();
  virtual const ZR_TClass* DynamicInfo() const { return ClassObject(); }
  /// The class name; for a failure recreated from a class this process does not know,
  /// the name the sender gave.
  const char* ClassName() const;
  /// True when this object's class is `name` or derives from it.
  bool IsA(std::string_view name) const { return DynamicInfo()->IsKindOf(name); }

  /// "Class: message" followed by " (data)" when there is data.
  ZR_TString PrintString() const;
  const char* what() const noexcept override { return message_.c_str(); }

  // Used when a failure is recreated from the wire.
  void SetOrigin(const ZR_TString& file, int line) { file_ = file, line_ = line; }
  void SetMessage(const ZR_TString& message) { message_ = message; }
  void SetData(const ZR_TAny& data);
  void SetForeignClassName(const std::string& name) { foreign_class_ = name; }

 private:
  ZR_TString message_;
  std::unique_ptr<ZR_TAny> data_;  // null: no data (the illegal value)
  ZR_TString file_;
  int line_ = 0;
  std::vector<void*> stack_;
  std::string foreign_class_;
};

/// A value of the wrong type where a specific one was required (a failed cast).
class ZR_EIllegalCast : public ZR_EException {
  ZR_DECLARE_EXCEPTION(ZR_EIllegalCast, ZR_EException)
};

/// A connection failed, was refused or closed.
class ZR_ESocketException : public ZR_EException {
  ZR_DECLARE_EXCEPTION(ZR_ESocketException, ZR_EException)
};

/// Bytes could not be written to a connection.
class ZR_ECouldNotWriteToSocket : public ZR_ESocketException {
  ZR_DECLARE_EXCEPTION(ZR_ECouldNotWriteToSocket, ZR_ESocketException)
};

/// A malformed message on the wire.
class ZR_EProtocolError : public ZR_EException {
  ZR_DECLARE_EXCEPTION(ZR_EProtocolError, ZR_EException)
};

/// Registers the value library's own classes; idempotent, thread-safe.
void ZR_InitializeTypes();

#define ZR_THROW(object)                                          \
  do {                                                            \
    (object).__PREPARE_FOR_THROW__(__LINE__, __FILE__).Throw();   \
    __builtin_unreachable();                                      \
  } while (0)
