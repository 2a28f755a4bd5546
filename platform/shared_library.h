// A shared library loaded when it is first needed rather than when the program starts.
//
// The daemon links only what every start uses. Libraries that serve rare operations
// (OpenSSL for the password store and the key container, PAM for logon checks) are
// loaded by the first such operation, so that a start does not pay for binding their
// symbols (a few thousand with immediate binding) nor keep their pages resident.
#pragma once

#include <string>

namespace platform {

class SharedLibrary final {
 public:
  /// Loads `soname` (dlopen, every symbol bound at once, kept to itself). Check Loaded().
  explicit SharedLibrary(const char* soname);
  ~SharedLibrary();
  SharedLibrary(const SharedLibrary&) = delete;
  SharedLibrary& operator=(const SharedLibrary&) = delete;

  bool Loaded() const { return handle_ != nullptr; }
  /// Why it is not loaded, or why the last symbol was not found.
  const std::string& Problem() const { return problem_; }

  /// Sets `function` to the library's function `name`; false (and Problem()) when the
  /// library is not loaded or has no such symbol.
  template <class Function>
  bool Find(const char* name, Function*& function) {
    function = reinterpret_cast<Function*>(Symbol(name));
    return function != nullptr;
  }

 private:
  void* Symbol(const char* name);

  void* handle_ = nullptr;
  std::string problem_;
};

}  // namespace platform
