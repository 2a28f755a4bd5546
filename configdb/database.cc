/*
 * Database hands each operation to the config_tree.h function of the same name. Reads go through
 * Storage::Read and changes through Storage::Apply, each given the path and a lambda over the
 * tree. The lambdas capture by reference, so they depend on being run before Read or Apply
 * returns.
 */
#include "configdb/database.h"

#include "configdb/config_tree.h"
#include "configdb/database_file.h"
#include "configdb/etcd_storage.h"
#include "configdb/file_storage.h"

namespace configdb {

Database::Database(std::string path) : storage_(std::make_unique<FileStorage>(std::move(path))) {}

Database::Database(std::unique_ptr<Storage> storage) : storage_(std::move(storage)) {}

ZR_TAny Database::Expand(const ZR_TString& path) const {
  return storage_->Read(path, [&](const ZR_TTree& tree) { return configdb::Expand(tree, path); });
}

ZR_TAny Database::ValueAt(const ZR_TString& path) const {
  return storage_->Read(path, [&](const ZR_TTree& tree) { return configdb::ValueAt(tree, path); });
}

void Database::BranchAt(const ZR_TString& path) {
  storage_->Apply(path, [&](ZR_TTree& tree) { return configdb::BranchAt(tree, path); });
}

void Database::SetAt(const ZR_TString& path, const ZR_TAny& value) {
  // The value is checked before Apply, so a value the file cannot hold is refused before the
  // storage is touched.
  CheckStorable(value);
  storage_->Apply(path, [&](ZR_TTree& tree) { return configdb::SetAt(tree, path, value); });
}

void Database::Delete(const ZR_TString& path) {
  storage_->Apply(path, [&](ZR_TTree& tree) { return configdb::Delete(tree, path); });
}

std::unique_ptr<Database> OpenDatabase(const std::string& location) {
  // Only the etcd scheme prefix selects EtcdStorage; any other string is taken as a file path.
  if (location.starts_with(kEtcdScheme)) {
    return std::make_unique<Database>(std::make_unique<EtcdStorage>(location));
  }
  return std::make_unique<Database>(location);
}

}  // namespace configdb
