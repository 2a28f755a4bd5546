// The platform store: a small hierarchical key/value database that stands in for the
// original platform's registry. Keys are backslash-separated paths ("SOFTWARE\Norvane\VARA");
// key and value names compare case-insensitively. Values are typed as on the original
// platform. Everything lives in one SQLite file, `registry.db`, under the state root.
//
// Thread-safe: every operation takes the store's own mutex; several processes may use the
// same file at once (SQLite's locking, with a busy time-out). Every write is a transaction.
//
// Errors are the platform layer's codes (platform/error_codes.h): 0 success, 2 not found,
// 5 access denied, 13 invalid data, 87 invalid parameter, 1009 damaged file, 1359 internal
// error, and from the typed reads 1630 (unsupported type) for a value of another type.
//
// Every key has an access mode that binds every caller, root included: without read its
// values cannot be read and its subkeys and values cannot be listed; without write its
// values cannot be written or deleted and subkeys cannot be created beneath it or deleted
// from it. Such calls answer 5. A key that was never given a mode allows both. Existence
// checks (OpenKey) and walking through a key to a subkey need neither.
//
// Key paths: empty segments (leading, trailing or doubled backslashes) are ignored, so
// "" and "\" name the root. Names are compared with ASCII case folding; a name keeps
// the spelling it was created with. Key and value names must not contain NUL.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/error_codes.h"

namespace platform {

/// Value types, numbered as the original platform numbers them.
enum class RegType : uint32_t {
  None = 0,
  Sz = 1,
  ExpandSz = 2,
  Binary = 3,
  Dword = 4,
  MultiSz = 7,
};

/// What a key lets its callers do (see above).
enum class KeyAccess : uint32_t {
  None = 0,
  Read = 1,
  Write = 2,
  ReadWrite = 3,
};

/// One typed value. Only the member that `type` names is meaningful.
struct RegValue {
  RegType type = RegType::None;
  std::string text;                  ///< Sz, ExpandSz
  uint32_t dword = 0;                ///< Dword
  std::vector<uint8_t> binary;       ///< Binary
  std::vector<std::string> strings;  ///< MultiSz

  static RegValue Sz(std::string s);
  static RegValue ExpandSz(std::string s);
  static RegValue Dword(uint32_t v);
  static RegValue Binary(std::vector<uint8_t> b);
  static RegValue MultiSz(std::vector<std::string> v);

  friend bool operator==(const RegValue&, const RegValue&) = default;
};

/// The folder that holds the store, the event log and the key containers:
/// $VARA_ROOT when set, else /var/lib/vara. Created (mode 0700) when missing.
std::string StateRoot();
/// StateRoot()'s path, without creating it.
std::string StateRootPath();
/// The store's file in `directory`.
std::string StoreFile(const std::string& directory);

class Store final {
 public:
  /// Opens (creating when missing, mode 0600) `registry.db` in `directory`, and checks
  /// the structure of an existing file (SQLite's quick check: a few milliseconds for a
  /// store of megabytes). Never fails: a store that cannot be opened answers every call
  /// with the error that OpenError() gives.
  explicit Store(const std::string& directory);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  /// The process-wide store under StateRoot(), opened on first use.
  static Store& Default();

  /// kSuccess when the store opened; otherwise the code every call answers: kErrorBadDb
  /// when the file is damaged, is no database or is empty (a truncated store: a missing
  /// file is created, never left empty), kErrorAccessDenied when it cannot be opened.
  long OpenError() const;
  /// What went wrong, as "PATH: reason" with SQLite's reason: why the store could not be
  /// opened, else the damage that the last call answering kErrorBadDb met. Empty when
  /// neither happened.
  std::string Problem() const;

  /// Creates the key and every missing parent. 0 when it exists afterwards; 5 when a key
  /// to be created would go beneath one without write.
  long CreateKey(const std::string& key);
  /// 0 when the key exists, 2 when not.
  long OpenKey(const std::string& key);
  /// Reads a value with its type. 2 when the key or the value is missing; 5 when the key
  /// lacks read; 13 when the stored data does not decode as its type (the file was
  /// altered outside this class).
  long ReadValue(const std::string& key, const std::string& name, RegValue& value);
  /// Reads a REG_SZ value. 1630 when the value has another type, REG_EXPAND_SZ included
  /// (its text holds unexpanded %NAME% references); otherwise the codes of ReadValue.
  /// `text` is changed only on success.
  long ReadString(const std::string& key, const std::string& name, std::string& text);
  /// Reads a REG_DWORD value. 1630 when the value has another type; otherwise the codes
  /// of ReadValue. `value` is changed only on success.
  long ReadDword(const std::string& key, const std::string& name, uint32_t& value);
  /// Writes (creates or replaces) a value. 2 when the key is missing; 5 when it lacks
  /// write; 87 when the value cannot be stored as its type (RegType::None, a MultiSz
  /// string holding a NUL).
  long WriteValue(const std::string& key, const std::string& name, const RegValue& value);
  /// Deletes one value. 2 when the key or the value is missing; 5 when the key lacks
  /// write.
  long DeleteValue(const std::string& key, const std::string& name);
  /// Deletes a key with all its subkeys and values. 2 when the key is missing;
  /// 5 for the root, which cannot be deleted, and when the key's parent, the key or a
  /// key beneath it lacks write.
  long DeleteKey(const std::string& key);
  /// Names of the direct subkeys, in name order (as stored, case kept). 2 when missing;
  /// 5 when the key lacks read.
  long EnumSubkeys(const std::string& key, std::vector<std::string>& names);
  /// Names of the values, in name order. 2 when the key is missing; 5 when it lacks read.
  long EnumValues(const std::string& key, std::vector<std::string>& names);

  /// Sets the key's access mode, whatever its current one: this is how an administrator
  /// closes a key and opens it again. 2 when the key is missing; 87 for a number that is
  /// no KeyAccess. Deleting the key drops its mode with it.
  long SetKeyAccess(const std::string& key, KeyAccess access);
  /// The key's access mode, ReadWrite when it was never set. 2 when the key is missing.
  long GetKeyAccess(const std::string& key, KeyAccess& access);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform
