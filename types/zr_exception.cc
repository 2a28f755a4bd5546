/*
 * Keeps a process-wide registry that maps class names to class objects, and implements the base
 * exception's copying, optional data, throw-site recording and printing. Each ClassObject function
 * caches in a function-local static the pointer GetClassObject returns, so a class is registered
 * on its first call, and its parent's ClassObject is evaluated as an argument first, so the parent
 * is registered before the child. ZR_InitializeTypes calls each of the library's ClassObject
 * functions once, so Find knows them by name before any has been thrown.
 */
#include "types/zr_exception.h"

#include <map>
#include <mutex>

#include "platform/stack_trace.h"

namespace {

// The mutex guards the map; std::less<> lets Find look up a std::string_view without building a
// std::string.
struct Registry {
  std::mutex mutex;
  std::map<std::string, std::unique_ptr<ZR_TClass>, std::less<>> classes;
};

// Allocated on first call and never freed, so class pointers already handed out stay valid while
// other statics are torn down at exit.
Registry& TheRegistry() {
  static Registry* registry = new Registry();  // never destroyed: class objects outlive all
  return *registry;
}

}  // namespace

const ZR_TClass* ZR_TClass::GetClassObject(const char* name, size_t size, const ZR_TClass* parent,
                                           Factory factory) {
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> lock(r.mutex);
  // Lookup and insertion happen under one lock, so two threads asking for the same new name get
  // the same object; a later call for a registered name returns the first object and ignores its
  // size, parent and factory.
  auto it = r.classes.find(name);
  if (it == r.classes.end()) {
    it = r.classes.emplace(name, std::make_unique<ZR_TClass>(name, size, parent, factory)).first;
  }
  return it->second.get();
}

// Only checks the pointer; the registration already happened when the caller evaluated
// ClassObject().
bool ZR_TClass::Initialize(const ZR_TClass* cls) { return cls != nullptr; }

const ZR_TClass* ZR_TClass::Find(std::string_view name) {
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> lock(r.mutex);
  auto it = r.classes.find(name);
  return it == r.classes.end() ? nullptr : it->second.get();
}

// Walks the parent chain up to the root; ZR_ECouldNotWriteToSocket matches "ZR_ESocketException"
// on the second step and "ZR_EException" on the third.
bool ZR_TClass::IsKindOf(std::string_view name) const {
  for (const ZR_TClass* c = this; c != nullptr; c = c->parent_) {
    if (c->name_ == name) return true;
  }
  return false;
}

const ZR_TClass* ZR_EException::ClassObject() {
  static const ZR_TClass* const cls = ZR_TClass::GetClassObject(
      "ZR_EException", sizeof(ZR_EException), nullptr,
      []() -> ZR_EException* { return new ZR_EException(); });
  return cls;
}

ZR_DEFINE_EXCEPTION(ZR_EIllegalCast, ZR_EException)
ZR_DEFINE_EXCEPTION(ZR_ESocketException, ZR_EException)
ZR_DEFINE_EXCEPTION(ZR_ECouldNotWriteToSocket, ZR_ESocketException)
ZR_DEFINE_EXCEPTION(ZR_EProtocolError, ZR_EException)

void ZR_InitializeTypes() {
  // The lambda runs once per process under the static-initialisation guard; && stops at the first
  // null class object.
  static const bool done = [] {
    return ZR_TClass::Initialize(ZR_EException::ClassObject()) &&
           ZR_TClass::Initialize(ZR_EIllegalCast::ClassObject()) &&
           ZR_TClass::Initialize(ZR_ESocketException::ClassObject()) &&
           ZR_TClass::Initialize(ZR_ECouldNotWriteToSocket::ClassObject()) &&
           ZR_TClass::Initialize(ZR_EProtocolError::ClassObject());
  }();
  (void)done;
}

ZR_EException::ZR_EException() = default;
ZR_EException::ZR_EException(const ZR_TString& message) : message_(message) {}
ZR_EException::ZR_EException(const ZR_TString& message, const ZR_TAny& data)
    : message_(message) {
  SetData(data);
}

// Data is deep-copied so each exception owns its own ZR_TAny.
ZR_EException::ZR_EException(const ZR_EException& o)
    : std::exception(o),
      message_(o.message_),
      data_(o.data_ ? std::make_unique<ZR_TAny>(*o.data_) : nullptr),
      file_(o.file_),
      line_(o.line_),
      stack_(o.stack_),
      foreign_class_(o.foreign_class_) {}

ZR_EException& ZR_EException::operator=(const ZR_EException& o) {
  if (this != &o) {
    message_ = o.message_;
    data_ = o.data_ ? std::make_unique<ZR_TAny>(*o.data_) : nullptr;
    file_ = o.file_;
    line_ = o.line_;
    stack_ = o.stack_;
    foreign_class_ = o.foreign_class_;
  }
  return *this;
}

ZR_EException::~ZR_EException() = default;

const ZR_TAny& ZR_EException::ZR_Data() const {
  // Returned when there is no data, so callers always receive a reference to a valid value.
  static const ZR_TAny kIllegal;
  return data_ ? *data_ : kIllegal;
}

void ZR_EException::SetData(const ZR_TAny& data) {
  // An illegal value is stored as null, the same "no data" that PrintString and the copy
  // operations test for.
  data_ = data.IsIllegal() ? nullptr : std::make_unique<ZR_TAny>(data);
}

ZR_TString ZR_EException::ZR_StackTrace() const {
  return ZR_TString(platform::SymbolizeStack(stack_));
}

ZR_EException& ZR_EException::__PREPARE_FOR_THROW__(int line, const char* file) {
  // A null file gives an empty name; "/src/types/x.cc" is stored as "x.cc".
  std::string_view path = file ? file : "";
  auto slash = path.find_last_of('/');
  file_ = ZR_TString(slash == std::string_view::npos ? path : path.substr(slash + 1));
  line_ = line;
  stack_ = platform::CaptureStack(1);
  return *this;
}

const char* ZR_EException::ClassName() const {
  // The registry name's c_str() stays valid because class objects are never destroyed.
  return foreign_class_.empty() ? DynamicInfo()->Name().c_str() : foreign_class_.c_str();
}

ZR_TString ZR_EException::PrintString() const {
  ZR_TString out = ZR_TString(ClassName()) + ": " + message_;
  if (data_) out += ZR_TString(" (") + data_->ReadableString() + ")";
  return out;
}
