// The daemon's remote methods as callers see them: arguments with their types, the reply,
// who may call, and what each does. The dispatch table takes who may call from here, the
// argument errors name the argument by its meaning from here, and `varactl methods` and
// docs/methods.md print it.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace name_service {

/// Who may call a method.
enum class Access {
  Open,   ///< every caller
  Local,  ///< callers on this host
  Admin,  ///< administrators (see AccessPolicy::IsAdministrator)
  /// administrators on this host: a method whose arguments are secrets (passwords) that
  /// only the loopback keeps off the network
  LocalAdmin,
};

/// Argument "Pn" of a method.
struct ArgumentSpec {
  int position;         ///< n of "Pn"
  const char* meaning;  ///< what the value is, in a few words
  const char* type;     ///< the value's class name, e.g. "ZR_TUInt16"
  const char* absent;   ///< null for a required argument, else what a missing one means
};

struct MethodSpec {
  const char* name;
  Access access;
  std::span<const ArgumentSpec> arguments;
  const char* reply;
  const char* summary;
  /// The operands of an example `varactl call` line after the method name.
  const char* example;
  /// The error classes of its failures besides the argument and access errors; null: none.
  const char* errors = nullptr;
  /// Answered by the runtime that every server shares, not by the daemon's table.
  bool runtime = false;
};

/// Every method, in the order of the dispatch table, the runtime's own at the end.
std::span<const MethodSpec> MethodCatalogue();

/// The method called `name`, or null.
const MethodSpec* FindMethodSpec(std::string_view name);

/// The description of argument `position` of `method`, or null.
const ArgumentSpec* FindArgument(const MethodSpec& method, int position);

/// Who may call, in words.
const char* AccessText(Access access);

/// The message of an argument that is missing (`found` null) or of another type:
/// `Locate: argument 3 (location mode) must be a ZR_TUInt8, not a ZR_TString`.
std::string ArgumentError(std::string_view method, int position, const char* expected,
                          const char* found);

/// The list as `varactl methods` prints it, one method per paragraph.
std::string MethodListText();
/// The list as Markdown, the reference page docs/methods.md.
std::string MethodListMarkdown();

}  // namespace name_service
