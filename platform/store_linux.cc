// The platform store on SQLite.
//
// Layout of registry.db:
//   keys(id, parent, name)          one row per key; the root is id 1 (parent 0, name "").
//   vals(key, name, type, data)     one row per value; `type` is the RegType number and
//                                   `data` the encoded bytes (see Encode/Decode below).
//   access(key, mode)               the access mode (KeyAccess bits) of a key that has
//                                   been given one other than ReadWrite; most have none.
// Names use SQLite's NOCASE collation, so lookups, uniqueness and ordering ignore ASCII
// case while the stored spelling stays the one the name was created with.
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <string_view>
#include <utility>

#include "platform/store.h"
#include "platform/environment.h"

namespace platform {

RegValue RegValue::Sz(std::string s) {
  RegValue v;
  v.type = RegType::Sz;
  v.text = std::move(s);
  return v;
}

RegValue RegValue::ExpandSz(std::string s) {
  RegValue v;
  v.type = RegType::ExpandSz;
  v.text = std::move(s);
  return v;
}

RegValue RegValue::Dword(uint32_t d) {
  RegValue v;
  v.type = RegType::Dword;
  v.dword = d;
  return v;
}

RegValue RegValue::Binary(std::vector<uint8_t> b) {
  RegValue v;
  v.type = RegType::Binary;
  v.binary = std::move(b);
  return v;
}

RegValue RegValue::MultiSz(std::vector<std::string> s) {
  RegValue v;
  v.type = RegType::MultiSz;
  v.strings = std::move(s);
  return v;
}

namespace {

constexpr char kDbFileName[] = "registry.db";
constexpr char kDefaultStateRoot[] = "/var/lib/vara";
// Long enough for the daemon and vara-reg to wait out each other's transactions, each of
// which syncs the file, also on a machine under load (5 s were seen to run out there).
constexpr int kBusyTimeoutMs = 30000;
constexpr int64_t kRootId = 1;

// Maps an SQLite result code to the platform's error codes.
long SqliteError(int rc) {
  switch (rc & 0xff) {  // the primary code of an extended one
    case SQLITE_OK:
    case SQLITE_ROW:
    case SQLITE_DONE:
      return kSuccess;
    case SQLITE_CANTOPEN:
    case SQLITE_READONLY:
    case SQLITE_PERM:
    case SQLITE_AUTH:
      return kErrorAccessDenied;
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
      return kErrorBadDb;
    default:
      return kErrorInternal;
  }
}

// ---- Value encoding --------------------------------------------------------------------
//
// Sz, ExpandSz: the bytes of the text (UTF-8), no terminator.
// Dword:        4 bytes, little endian.
// Binary:       the bytes.
// MultiSz:      every string followed by one NUL, so that [] and [""] differ.

long Encode(const RegValue& v, std::string* out) {
  switch (v.type) {
    case RegType::Sz:
    case RegType::ExpandSz:
      *out = v.text;
      return kSuccess;
    case RegType::Dword:
      out->clear();
      for (int shift = 0; shift < 32; shift += 8) out->push_back(char((v.dword >> shift) & 0xff));
      return kSuccess;
    case RegType::Binary:
      out->assign(v.binary.begin(), v.binary.end());
      return kSuccess;
    case RegType::MultiSz:
      out->clear();
      for (const std::string& s : v.strings) {
        if (s.find('\0') != std::string::npos) return kErrorInvalidParameter;
        out->append(s);
        out->push_back('\0');
      }
      return kSuccess;
    case RegType::None:
      break;
  }
  return kErrorInvalidParameter;
}

long DecodeMultiSz(std::string_view data, std::vector<std::string>* out) {
  out->clear();
  if (!data.empty() && data.back() != '\0') return kErrorInvalidData;
  while (!data.empty()) {
    size_t end = data.find('\0');
    out->emplace_back(data.substr(0, end));
    data.remove_prefix(end + 1);
  }
  return kSuccess;
}

// Decodes a stored (type, data) pair. Anything this file would not have written answers
// kErrorInvalidData: the database may have been edited by other tools.
long Decode(int64_t type, std::string_view data, RegValue* v) {
  *v = RegValue();
  switch (type) {
    case int64_t(RegType::Sz):
    case int64_t(RegType::ExpandSz):
      v->type = RegType(type);
      v->text.assign(data);
      return kSuccess;
    case int64_t(RegType::Dword):
      if (data.size() != 4) return kErrorInvalidData;
      v->type = RegType::Dword;
      for (int i = 3; i >= 0; --i) v->dword = (v->dword << 8) | uint8_t(data[i]);
      return kSuccess;
    case int64_t(RegType::Binary):
      v->type = RegType::Binary;
      v->binary.assign(data.begin(), data.end());
      return kSuccess;
    case int64_t(RegType::MultiSz):
      v->type = RegType::MultiSz;
      return DecodeMultiSz(data, &v->strings);
    default:
      return kErrorInvalidData;
  }
}

// ---- Statements ------------------------------------------------------------------------

constexpr char kSchema[] = R"sql(
BEGIN IMMEDIATE;
CREATE TABLE IF NOT EXISTS keys(
  id INTEGER PRIMARY KEY,
  parent INTEGER NOT NULL,
  name TEXT NOT NULL COLLATE NOCASE,
  UNIQUE(parent, name));
INSERT OR IGNORE INTO keys(id, parent, name) VALUES(1, 0, '');
CREATE TABLE IF NOT EXISTS vals(
  key INTEGER NOT NULL,
  name TEXT NOT NULL COLLATE NOCASE,
  type INTEGER NOT NULL,
  data BLOB,
  PRIMARY KEY(key, name)) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS access(
  key INTEGER PRIMARY KEY,
  mode INTEGER NOT NULL);
COMMIT;
)sql";

constexpr char kTempAccessTable[] =
    "CREATE TEMP TABLE access(key INTEGER PRIMARY KEY, mode INTEGER NOT NULL)";

enum Sql : size_t {
  kBeginRead,
  kBeginWrite,
  kCommit,
  kRollback,
  kFindChild,
  kInsertKey,
  kListSubkeys,
  kSelectValue,
  kUpsertValue,
  kDeleteValue,
  kListValues,
  kSelectAccess,
  kUpsertAccess,
  kDeleteAccess,
  kTreeDenies,
  kDeleteTreeValues,
  kDeleteTreeAccess,
  kDeleteTreeKeys,
  kSqlCount,
};

// The ids of the key ?1 and of every key beneath it, as the table `tree`. UNION, not
// UNION ALL, so that a parent cycle written by some other tool ends the walk instead of
// looping forever.
#define SUBTREE_OF_1                             \
  "WITH RECURSIVE tree(id) AS (SELECT ?1 UNION " \
  "SELECT keys.id FROM keys JOIN tree ON keys.parent = tree.id) "

constexpr std::array<const char*, kSqlCount> kSqlText = {
    "BEGIN",
    // IMMEDIATE takes the write lock up front: a deferred transaction that reads first
    // could not upgrade while another writer waits, and would fail instead of waiting.
    "BEGIN IMMEDIATE",
    "COMMIT",
    "ROLLBACK",
    "SELECT id FROM keys WHERE parent = ?1 AND name = ?2",
    "INSERT INTO keys(parent, name) VALUES(?1, ?2)",
    "SELECT name FROM keys WHERE parent = ?1 ORDER BY name",
    "SELECT type, data FROM vals WHERE key = ?1 AND name = ?2",
    // An update keeps the row, and with it the spelling the value was created with.
    "INSERT INTO vals(key, name, type, data) VALUES(?1, ?2, ?3, ?4) "
    "ON CONFLICT(key, name) DO UPDATE SET type = excluded.type, data = excluded.data",
    "DELETE FROM vals WHERE key = ?1 AND name = ?2",
    "SELECT name FROM vals WHERE key = ?1 ORDER BY name",
    "SELECT mode FROM access WHERE key = ?1",
    "INSERT INTO access(key, mode) VALUES(?1, ?2) "
    "ON CONFLICT(key) DO UPDATE SET mode = excluded.mode",
    "DELETE FROM access WHERE key = ?1",
    SUBTREE_OF_1 "SELECT 1 FROM access WHERE key IN tree AND (mode & ?2) = 0 LIMIT 1",
    SUBTREE_OF_1 "DELETE FROM vals WHERE key IN tree",
    SUBTREE_OF_1 "DELETE FROM access WHERE key IN tree",
    SUBTREE_OF_1 "DELETE FROM keys WHERE id IN tree",
};
#undef SUBTREE_OF_1

// One use of a cached prepared statement: binds, steps, and on destruction resets it and
// drops the bindings so that the next use starts clean. A statement that could not be
// prepared (null) binds nothing and steps to SQLITE_MISUSE.
class Statement final {
 public:
  explicit Statement(sqlite3_stmt* stmt) : stmt_(stmt) {}
  ~Statement() {
    if (stmt_ == nullptr) return;
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // Binding to a null statement is SQLite's no-op that answers SQLITE_MISUSE.
  void Bind(int index, int64_t v) { sqlite3_bind_int64(stmt_, index, v); }
  void Bind(int index, std::string_view text) {
    sqlite3_bind_text(stmt_, index, text.data(), int(text.size()), SQLITE_TRANSIENT);
  }
  // A NULL pointer would bind SQL NULL, so an empty blob gets a non-null one.
  void BindBlob(int index, std::string_view bytes) {
    sqlite3_bind_blob(stmt_, index, bytes.empty() ? "" : bytes.data(), int(bytes.size()),
                      SQLITE_TRANSIENT);
  }

  /// SQLITE_ROW, SQLITE_DONE or an error.
  int Step() { return stmt_ != nullptr ? sqlite3_step(stmt_) : SQLITE_MISUSE; }

  int64_t Int(int column) const { return sqlite3_column_int64(stmt_, column); }
  int Type(int column) const { return sqlite3_column_type(stmt_, column); }
  /// The column's bytes (text or blob); empty for NULL.
  std::string_view Bytes(int column) const {
    const void* p = sqlite3_column_blob(stmt_, column);
    int n = sqlite3_column_bytes(stmt_, column);  // after _blob, as SQLite requires
    return p ? std::string_view(static_cast<const char*>(p), size_t(n)) : std::string_view();
  }

 private:
  sqlite3_stmt* const stmt_;
};

bool ValidName(std::string_view name) { return name.find('\0') == std::string_view::npos; }

// Makes a new store file at `path` holding the tables. The file is written under a
// temporary name and linked into place, so that registry.db never appears empty: an
// empty one is a truncated store, not a new one. When another process made the store
// meanwhile, link() leaves its file alone. A failure leaves no file; the open that
// follows then says why.
void CreateStoreFile(const std::string& path) {
  std::string temp = path + ".new-XXXXXX";
  int fd = ::mkostemp(temp.data(), O_CLOEXEC);  // mode 0600, which the store keeps
  if (fd < 0) return;
  ::close(fd);
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(temp.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc == SQLITE_OK) rc = sqlite3_exec(db, kSchema, nullptr, nullptr, nullptr);
  sqlite3_close_v2(db);
  // A file system without hard links gets the file by rename, which would replace a
  // store made in the same moment.
  if (rc == SQLITE_OK && ::link(temp.c_str(), path.c_str()) != 0 && errno != EEXIST) {
    ::rename(temp.c_str(), path.c_str());
  }
  ::unlink(temp.c_str());
  ::unlink((temp + "-journal").c_str());
}

// The connection to one registry.db with its prepared statements. Not thread-safe: the
// Store serialises every use.
class Connection final {
 public:
  explicit Connection(const std::string& path) : path_(path) { error_ = Open(); }
  ~Connection() {
    for (sqlite3_stmt* s : stmts_) sqlite3_finalize(s);
    sqlite3_close_v2(db_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  /// kSuccess when open; otherwise the error every operation answers.
  long error() const { return error_; }
  /// "PATH: reason" for the failure to open, or for the last failure noted; else empty.
  const std::string& problem() const { return problem_; }
  /// Keeps SQLite's reason for the failure of the last statement as the problem.
  void NoteFailure() { problem_ = path_ + ": " + sqlite3_errmsg(db_); }

  /// Runs a statement that returns no rows.
  long Exec(Sql sql) {
    Statement st(Prepared(sql));
    return SqliteError(st.Step());
  }

  /// Finds the key at `path`, creating missing keys when `create`, and sets `parent`
  /// (when given) to the id of its parent. 2 when missing.
  long Walk(std::string_view path, bool create, int64_t* id, int64_t* parent = nullptr);
  /// Finds the existing key at `path` for a use that needs `need`. 2 when missing, 5
  /// when the key's mode lacks `need`.
  long Find(std::string_view path, KeyAccess need, int64_t* id);
  /// 5 when the key's mode lacks `need`.
  long Require(int64_t key, KeyAccess need);
  long GetAccess(int64_t key, KeyAccess* access);
  long SetAccess(int64_t key, KeyAccess access);
  long ReadValue(int64_t key, std::string_view name, RegValue* value);
  long WriteValue(int64_t key, std::string_view name, const RegValue& value);
  long DeleteValue(int64_t key, std::string_view name);
  /// Deletes the key and everything beneath it; 5 when any of them lacks write.
  long DeleteTree(int64_t key);
  /// Collects column 0 of `sql` run with ?1 = key.
  long ListNames(Sql sql, int64_t key, std::vector<std::string>* names);

 private:
  long Open();
  /// The error of SQLite result `rc`, with SQLite's reason noted as the problem.
  long Failed(int rc) {
    NoteFailure();
    return SqliteError(rc);
  }
  long CheckStructure();
  long EnsureSchema();
  /// Statement `sql`, prepared at its first use: a process that reads two values does not
  /// pay for compiling all of them. Null when it cannot be prepared (the reason noted).
  sqlite3_stmt* Prepared(Sql sql);
  long Child(int64_t parent, std::string_view name, bool create, int64_t* id);

  const std::string path_;
  sqlite3* db_ = nullptr;
  std::array<sqlite3_stmt*, kSqlCount> stmts_{};
  long error_ = kSuccess;
  std::string problem_;
};

// SQLite may open an existing file read-only when it cannot be written (read-only file
// system, no permission); then reads work and writes answer access denied.
long Connection::Open() {
  struct stat st {};
  int found = ::stat(path_.c_str(), &st);
  if (found != 0 && errno == ENOENT) CreateStoreFile(path_);
  if (found == 0 && S_ISREG(st.st_mode) && st.st_size == 0) {
    problem_ = path_ + ": the file is empty";
    return kErrorBadDb;
  }
  int rc =
      sqlite3_open_v2(path_.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) return Failed(rc);
  sqlite3_busy_timeout(db_, kBusyTimeoutMs);
  if (long err = CheckStructure(); err != kSuccess) return err;
  return EnsureSchema();
}

sqlite3_stmt* Connection::Prepared(Sql sql) {
  sqlite3_stmt*& stmt = stmts_[sql];
  if (stmt == nullptr &&
      sqlite3_prepare_v3(db_, kSqlText[sql], -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) !=
          SQLITE_OK) {
    NoteFailure();
    stmt = nullptr;
  }
  return stmt;
}

// SQLite's quick check of every page's structure (without the costlier check of the
// indexes against their tables): a damaged store is found when it is opened, not when a
// read happens to touch the damage, or never, while its lost values read as missing.
long Connection::CheckStructure() {
  sqlite3_stmt* st = nullptr;
  int rc = sqlite3_prepare_v2(db_, "PRAGMA quick_check(1)", -1, &st, nullptr);
  if (rc == SQLITE_OK) rc = sqlite3_step(st);
  std::string finding;
  if (rc == SQLITE_ROW) {
    const unsigned char* text = sqlite3_column_text(st, 0);
    finding = text ? reinterpret_cast<const char*>(text) : "";
  }
  long err = rc == SQLITE_ROW ? kSuccess : Failed(rc);
  sqlite3_finalize(st);
  if (err == kSuccess && finding != "ok") {
    problem_ = path_ + ": damaged: " + finding;
    err = kErrorBadDb;
  }
  return err;
}

// Creates the tables unless they exist: all of them in a file made before the store file
// was created with them, the access table in a store from before keys had modes. The
// check comes first so that a read-only opener of a complete store never needs the write
// lock. One that cannot write a store without the access table gets an empty one for
// this connection alone (TEMP), which says what such a store means: no key was closed.
long Connection::EnsureSchema() {
  sqlite3_stmt* st = nullptr;
  int rc = sqlite3_prepare_v2(db_,
                              "SELECT total(name IN ('keys', 'vals')), total(name = 'access') "
                              "FROM sqlite_master WHERE type = 'table'",
                              -1, &st, nullptr);
  if (rc == SQLITE_OK) rc = sqlite3_step(st);
  bool data_tables = rc == SQLITE_ROW && sqlite3_column_int(st, 0) == 2;
  bool access_table = rc == SQLITE_ROW && sqlite3_column_int(st, 1) == 1;
  long err = rc == SQLITE_ROW ? kSuccess : Failed(rc);
  sqlite3_finalize(st);
  if (err != kSuccess || (data_tables && access_table)) return err;

  rc = sqlite3_exec(db_, kSchema, nullptr, nullptr, nullptr);
  if (rc == SQLITE_OK) return kSuccess;
  err = Failed(rc);
  sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  if (data_tables && sqlite3_db_readonly(db_, "main") == 1 &&
      sqlite3_exec(db_, kTempAccessTable, nullptr, nullptr, nullptr) == SQLITE_OK) {
    problem_.clear();
    return kSuccess;
  }
  return err;
}

long Connection::Child(int64_t parent, std::string_view name, bool create, int64_t* id) {
  {
    Statement find(Prepared(kFindChild));
    find.Bind(1, parent);
    find.Bind(2, name);
    int rc = find.Step();
    if (rc == SQLITE_ROW) {
      *id = find.Int(0);
      return kSuccess;
    }
    if (rc != SQLITE_DONE) return SqliteError(rc);
  }
  if (!create) return kErrorFileNotFound;
  if (long err = Require(parent, KeyAccess::Write); err != kSuccess) return err;
  Statement insert(Prepared(kInsertKey));
  insert.Bind(1, parent);
  insert.Bind(2, name);
  int rc = insert.Step();
  if (rc != SQLITE_DONE) return SqliteError(rc);
  *id = sqlite3_last_insert_rowid(db_);
  return kSuccess;
}

long Connection::Walk(std::string_view path, bool create, int64_t* id, int64_t* parent) {
  if (!ValidName(path)) return kErrorInvalidParameter;
  *id = kRootId;
  while (!path.empty()) {
    size_t end = path.find('\\');
    std::string_view segment = path.substr(0, end);
    path.remove_prefix(end == std::string_view::npos ? path.size() : end + 1);
    if (segment.empty()) continue;
    if (parent) *parent = *id;
    if (long err = Child(*id, segment, create, id); err != kSuccess) return err;
  }
  return kSuccess;
}

long Connection::Find(std::string_view path, KeyAccess need, int64_t* id) {
  long err = Walk(path, false, id);
  return err != kSuccess ? err : Require(*id, need);
}

long Connection::Require(int64_t key, KeyAccess need) {
  KeyAccess access;
  if (long err = GetAccess(key, &access); err != kSuccess) return err;
  return (uint32_t(access) & uint32_t(need)) == uint32_t(need) ? kSuccess : kErrorAccessDenied;
}

long Connection::GetAccess(int64_t key, KeyAccess* access) {
  Statement st(Prepared(kSelectAccess));
  st.Bind(1, key);
  int rc = st.Step();
  if (rc == SQLITE_DONE) {
    *access = KeyAccess::ReadWrite;
    return kSuccess;
  }
  if (rc != SQLITE_ROW) return SqliteError(rc);
  // Bits other than read and write, written by some other tool, mean nothing.
  *access = KeyAccess(st.Int(0) & int64_t(KeyAccess::ReadWrite));
  return kSuccess;
}

// ReadWrite is kept as no row, so that the table holds only the keys that were closed.
long Connection::SetAccess(int64_t key, KeyAccess access) {
  // A store this connection cannot write may have the stand-in TEMP table, which would
  // take the mode without complaint and forget it on close.
  if (sqlite3_db_readonly(db_, "main") == 1) return kErrorAccessDenied;
  bool keep = access != KeyAccess::ReadWrite;
  Statement st(Prepared(keep ? kUpsertAccess : kDeleteAccess));
  st.Bind(1, key);
  if (keep) st.Bind(2, int64_t(access));
  return SqliteError(st.Step());
}

long Connection::ReadValue(int64_t key, std::string_view name, RegValue* value) {
  Statement st(Prepared(kSelectValue));
  st.Bind(1, key);
  st.Bind(2, name);
  int rc = st.Step();
  if (rc == SQLITE_DONE) return kErrorFileNotFound;
  if (rc != SQLITE_ROW) return SqliteError(rc);
  int data_type = st.Type(1);
  if (st.Type(0) != SQLITE_INTEGER || (data_type != SQLITE_BLOB && data_type != SQLITE_TEXT)) {
    return kErrorInvalidData;
  }
  return Decode(st.Int(0), st.Bytes(1), value);
}

long Connection::WriteValue(int64_t key, std::string_view name, const RegValue& value) {
  std::string data;
  if (long err = Encode(value, &data); err != kSuccess) return err;
  Statement st(Prepared(kUpsertValue));
  st.Bind(1, key);
  st.Bind(2, name);
  st.Bind(3, int64_t(value.type));
  st.BindBlob(4, data);
  return SqliteError(st.Step());
}

long Connection::DeleteValue(int64_t key, std::string_view name) {
  Statement st(Prepared(kDeleteValue));
  st.Bind(1, key);
  st.Bind(2, name);
  int rc = st.Step();
  if (rc != SQLITE_DONE) return SqliteError(rc);
  return sqlite3_changes(db_) == 0 ? kErrorFileNotFound : kSuccess;
}

// Values and modes first: once the key rows are gone these could no longer be found, and
// a key created later may reuse a freed id and would inherit them.
long Connection::DeleteTree(int64_t key) {
  {
    Statement denies(Prepared(kTreeDenies));
    denies.Bind(1, key);
    denies.Bind(2, int64_t(KeyAccess::Write));
    int rc = denies.Step();
    if (rc == SQLITE_ROW) return kErrorAccessDenied;
    if (rc != SQLITE_DONE) return SqliteError(rc);
  }
  for (Sql sql : {kDeleteTreeValues, kDeleteTreeAccess, kDeleteTreeKeys}) {
    Statement st(Prepared(sql));
    st.Bind(1, key);
    if (long err = SqliteError(st.Step()); err != kSuccess) return err;
  }
  return kSuccess;
}

long Connection::ListNames(Sql sql, int64_t key, std::vector<std::string>* names) {
  names->clear();
  Statement st(Prepared(sql));
  st.Bind(1, key);
  int rc;
  while ((rc = st.Step()) == SQLITE_ROW) names->emplace_back(st.Bytes(0));
  return SqliteError(rc);
}

// Makes `dir` and its missing parents with mode 0700. Failures show up later, when the
// store cannot be opened there.
void MakeDirs(const std::string& dir) {
  for (size_t pos = dir.find('/', 1); pos != std::string::npos; pos = dir.find('/', pos + 1)) {
    ::mkdir(dir.substr(0, pos).c_str(), 0700);
  }
  ::mkdir(dir.c_str(), 0700);
}

}  // namespace

std::string StateRootPath() {
  auto env = GetEnv("VARA_ROOT");
  return env && !env->empty() ? *env : kDefaultStateRoot;
}

std::string StateRoot() {
  std::string root = StateRootPath();
  MakeDirs(root);
  return root;
}

std::string StoreFile(const std::string& directory) { return directory + "/" + kDbFileName; }

struct Store::Impl {
  explicit Impl(const std::string& path) : conn(path) {}

  // Runs `op` on the connection inside one transaction, committing only when it succeeds.
  // Reads take a transaction too, so that a key walk and the read after it see one state
  // of the file even while another process writes.
  template <typename Op>
  long Run(bool write, Op op) {
    std::lock_guard<std::mutex> lock(mu);
    if (conn.error() != kSuccess) return conn.error();
    if (long err = conn.Exec(write ? kBeginWrite : kBeginRead); err != kSuccess) return err;
    long result = op(conn);
    if (result == kSuccess) result = conn.Exec(kCommit);
    if (result == kErrorBadDb) conn.NoteFailure();  // before the rollback's own result
    if (result != kSuccess) conn.Exec(kRollback);
    return result;
  }

  // Guards conn: one SQLite connection is used by one thread at a time.
  std::mutex mu;
  Connection conn;
};

Store::Store(const std::string& directory)
    : impl_(std::make_unique<Impl>(StoreFile(directory))) {}

Store::~Store() = default;

long Store::OpenError() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->conn.error();
}

std::string Store::Problem() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->conn.problem();
}

Store& Store::Default() {
  // Never destroyed: threads that are still working while the process exits may use it.
  static Store* const store = new Store(StateRoot());
  return *store;
}

long Store::CreateKey(const std::string& key) {
  return impl_->Run(true, [&](Connection& c) {
    int64_t id;
    return c.Walk(key, true, &id);
  });
}

long Store::OpenKey(const std::string& key) {
  return impl_->Run(false, [&](Connection& c) {
    int64_t id;
    return c.Walk(key, false, &id);
  });
}

long Store::ReadValue(const std::string& key, const std::string& name, RegValue& value) {
  return impl_->Run(false, [&](Connection& c) {
    int64_t id;
    if (!ValidName(name)) return kErrorInvalidParameter;
    long err = c.Find(key, KeyAccess::Read, &id);
    return err != kSuccess ? err : c.ReadValue(id, name, &value);
  });
}

long Store::ReadString(const std::string& key, const std::string& name, std::string& text) {
  RegValue value;
  if (long err = ReadValue(key, name, value); err != kSuccess) return err;
  if (value.type != RegType::Sz) return kErrorUnsupportedType;
  text = std::move(value.text);
  return kSuccess;
}

long Store::ReadDword(const std::string& key, const std::string& name, uint32_t& dword) {
  RegValue value;
  if (long err = ReadValue(key, name, value); err != kSuccess) return err;
  if (value.type != RegType::Dword) return kErrorUnsupportedType;
  dword = value.dword;
  return kSuccess;
}

long Store::WriteValue(const std::string& key, const std::string& name, const RegValue& value) {
  return impl_->Run(true, [&](Connection& c) {
    int64_t id;
    if (!ValidName(name)) return kErrorInvalidParameter;
    long err = c.Find(key, KeyAccess::Write, &id);
    return err != kSuccess ? err : c.WriteValue(id, name, value);
  });
}

long Store::DeleteValue(const std::string& key, const std::string& name) {
  return impl_->Run(true, [&](Connection& c) {
    int64_t id;
    if (!ValidName(name)) return kErrorInvalidParameter;
    long err = c.Find(key, KeyAccess::Write, &id);
    return err != kSuccess ? err : c.DeleteValue(id, name);
  });
}

// Deleting a key changes its parent's list of subkeys, so the parent needs write too.
long Store::DeleteKey(const std::string& key) {
  return impl_->Run(true, [&](Connection& c) {
    int64_t id = 0;
    int64_t parent = 0;
    long err = c.Walk(key, false, &id, &parent);
    if (err != kSuccess) return err;
    if (id == kRootId) return kErrorAccessDenied;
    err = c.Require(parent, KeyAccess::Write);
    return err != kSuccess ? err : c.DeleteTree(id);
  });
}

long Store::EnumSubkeys(const std::string& key, std::vector<std::string>& names) {
  return impl_->Run(false, [&](Connection& c) {
    int64_t id;
    long err = c.Find(key, KeyAccess::Read, &id);
    return err != kSuccess ? err : c.ListNames(kListSubkeys, id, &names);
  });
}

long Store::EnumValues(const std::string& key, std::vector<std::string>& names) {
  return impl_->Run(false, [&](Connection& c) {
    int64_t id;
    long err = c.Find(key, KeyAccess::Read, &id);
    return err != kSuccess ? err : c.ListNames(kListValues, id, &names);
  });
}

long Store::SetKeyAccess(const std::string& key, KeyAccess access) {
  if ((uint32_t(access) & ~uint32_t(KeyAccess::ReadWrite)) != 0) return kErrorInvalidParameter;
  return impl_->Run(true, [&](Connection& c) {
    int64_t id;
    long err = c.Walk(key, false, &id);
    return err != kSuccess ? err : c.SetAccess(id, access);
  });
}

long Store::GetKeyAccess(const std::string& key, KeyAccess& access) {
  return impl_->Run(false, [&](Connection& c) {
    int64_t id;
    long err = c.Walk(key, false, &id);
    return err != kSuccess ? err : c.GetAccess(id, &access);
  });
}

}  // namespace platform
