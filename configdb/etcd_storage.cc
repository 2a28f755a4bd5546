#include "configdb/etcd_storage.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <random>
#include <thread>

#include "configdb/database_file.h"
#include "configdb/etcd_layout.h"
#include "errors/zrm_errors.h"

namespace configdb {

struct EtcdSnapshot {
  std::map<std::string, std::string> values;  // by key below the prefix
  std::map<std::string, int64_t> revisions;   // the same keys' mod revisions
  int64_t revision = 0;                       // etcd's revision at the read
};

namespace {

// etcd refuses a transaction with more operations than its --max-txn-ops (128 unless
// set otherwise) in any of its lists.
constexpr size_t kMaxTransactionOps = 128;
// A change that meets this many conflicts in a row is reported as not made rather than
// tried for ever; each try waits a little longer, at random, to let the others through.
constexpr int kMaxAttempts = 100;

// The keys of a change: the written ones and the guards that must hold for them.
struct Plan {
  std::vector<EtcdGuard> guards;
  std::vector<EtcdWrite> writes;
};

int64_t RevisionOf(const std::map<std::string, int64_t>& revisions, const std::string& key) {
  auto it = revisions.find(key);
  return it == revisions.end() ? 0 : it->second;
}

// The branch key above `key`, or "" at the top.
std::string Above(const std::string& key) {
  size_t slash = key.rfind('/');
  return slash == std::string::npos ? "" : key.substr(0, slash);
}

// The writes that turn `before` (read at `revision`) into `after`, where the change
// was to the node at `pathKey` and made the branches above it. Below that node every key
// is written, not only those that differ, and the guard is that none was made or changed
// since the read: so the node ends up exactly as the change made it, whatever another
// host did there since. Above it, each written key and its branches are guarded one by
// one, so that changes to other nodes never conflict.
Plan PlanChange(const EtcdSnapshot& before, const std::map<std::string, std::string>& after,
                const std::string& pathKey, const std::string& prefix) {
  const std::string below = pathKey.empty() ? "" : pathKey + "/";
  auto inNode = [&](const std::string& key) { return key == pathKey || key.starts_with(below); };
  auto value = [](const std::map<std::string, std::string>& keys, const std::string& key) {
    auto it = keys.find(key);
    return it == keys.end() ? std::optional<std::string>() : it->second;
  };
  bool nodeChanged = false;
  for (const auto& keys : {&before.values, &after}) {
    for (const auto& [key, text] : *keys) {
      nodeChanged = nodeChanged || (inNode(key) && value(before.values, key) != value(after, key));
    }
  }
  Plan plan;
  std::vector<std::string> written;
  for (const auto& [key, text] : after) {
    bool isBelow = key.starts_with(below) && key != pathKey;
    if (!(isBelow && nodeChanged) && value(before.values, key) == text) continue;
    plan.writes.push_back({EtcdWrite::kPut, prefix + key, text});
    written.push_back(key);
  }
  for (const auto& [key, text] : before.values) {
    if (after.count(key) != 0) continue;
    std::string above = Above(key);
    if (!above.empty() && before.values.count(above) != 0 && after.count(above) == 0) continue;
    // Its branch's keys too: one another host made there since the read goes with it.
    plan.writes.push_back({EtcdWrite::kDelete, prefix + key, ""});
    plan.writes.push_back({EtcdWrite::kDeletePrefix, prefix + key + "/", ""});
    written.push_back(key);
  }
  std::map<std::string, int64_t> guards;
  for (const auto& key : written) {
    for (std::string k = key; !k.empty(); k = Above(k)) {
      if (k == pathKey || !k.starts_with(below)) guards[k] = RevisionOf(before.revisions, k);
    }
  }
  for (const auto& [key, revision] : guards) {
    plan.guards.push_back({EtcdGuard::kChangedAt, prefix + key, revision});
  }
  if (nodeChanged)
    plan.guards.push_back({EtcdGuard::kUnchangedAfter, prefix + below, before.revision});
  return plan;
}

}  // namespace

EtcdLocation ParseEtcdLocation(const std::string& location) {
  const std::string scheme = kEtcdScheme;
  size_t slash = location.find('/', scheme.size());
  if (!location.starts_with(scheme) || slash == std::string::npos) {
    throw LoadError(location + ": not etcd://HOST:PORT[,HOST:PORT...]/PREFIX");
  }
  EtcdLocation parsed;
  std::string hosts = location.substr(scheme.size(), slash - scheme.size());
  for (size_t start = 0; start <= hosts.size();) {
    size_t comma = std::min(hosts.find(',', start), hosts.size());
    std::string endpoint = hosts.substr(start, comma - start);
    size_t colon = endpoint.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == endpoint.size()) {
      throw LoadError(location + ": \"" + endpoint + "\" is not HOST:PORT");
    }
    parsed.endpoints.push_back(endpoint);
    start = comma + 1;
  }
  std::string prefix = location.substr(slash);
  size_t first = prefix.find_first_not_of('/'), last = prefix.find_last_not_of('/');
  if (first == std::string::npos) throw LoadError(location + ": names no key prefix");
  parsed.prefix = prefix.substr(first, last - first + 1);
  return parsed;
}

EtcdStorage::EtcdStorage(const std::string& location)
    : location_(location),
      prefix_(ParseEtcdLocation(location).prefix + "/"),
      client_(ParseEtcdLocation(location).endpoints) {
  try {
    TreeFromKeys(Fetch().values);
  } catch (const EtcdError& e) {
    throw LoadError(location_ + ": " + e.what());
  } catch (const LoadError& e) {
    throw LoadError(location_ + ": " + e.what());
  }
}

EtcdSnapshot EtcdStorage::Fetch() {
  EtcdSnapshot snapshot;
  for (auto& entry : client_.Range(prefix_, &snapshot.revision)) {
    std::string key = entry.key.substr(prefix_.size());
    snapshot.revisions[key] = entry.modRevision;
    snapshot.values[key] = std::move(entry.value);
  }
  return snapshot;
}

void EtcdStorage::Fail(const char* what, const std::exception& e) const {
  ZR_THROW(CFS_EConfigException(ZR_TString(what) + e.what(), ZR_TAny(ZR_TString(location_))));
}

std::map<std::string, std::string> EtcdStorage::FetchNode(const std::string& key) {
  // The branches above are read to leave out what the whole tree leaves out: keys below
  // a leaf (TreeFromKeys).
  std::vector<std::string> keys = {prefix_ + key};
  for (std::string above = Above(key); !above.empty(); above = Above(above)) {
    keys.push_back(prefix_ + above);
  }
  std::map<std::string, std::string> values;
  for (auto& entry : client_.RangeWithKeys(prefix_ + key + "/", keys)) {
    values[entry.key.substr(prefix_.size())] = std::move(entry.value);
  }
  return values;
}

ZR_TAny EtcdStorage::Read(const ZR_TString& path, const Reader& read) {
  const std::string key = KeyOfPath(path);
  // A path deeper than one transaction can read at once is read with the whole tree.
  const bool whole = key.empty() || std::count(key.begin(), key.end(), '/') + 2 >
                                        static_cast<long>(kMaxTransactionOps);
  ZR_TTree tree;
  try {
    tree = TreeFromKeys(whole ? Fetch().values : FetchNode(key));
  } catch (const EtcdError& e) {
    Fail("The configuration cannot be read: ", e);
  } catch (const LoadError& e) {
    Fail("The configuration cannot be read: ", e);
  }
  return read(tree);
}

void EtcdStorage::Apply(const ZR_TString& path, const Change& change) {
  std::minstd_rand random(std::random_device{}());
  for (int attempt = 1;; ++attempt) {
    try {
      EtcdSnapshot now = Fetch();
      ZR_TTree tree = TreeFromKeys(now.values);
      if (!change(tree)) return;
      Plan plan = PlanChange(now, TreeToKeys(tree), KeyOfPath(path), prefix_);
      if (plan.writes.size() > kMaxTransactionOps || plan.guards.size() > kMaxTransactionOps) {
        throw EtcdError("it would write " + std::to_string(plan.writes.size()) +
                        " keys at once, more than etcd takes in one transaction");
      }
      if (client_.Transaction(plan.guards, plan.writes)) return;
    } catch (const EtcdError& e) {
      Fail("The change was not made: ", e);
    } catch (const LoadError& e) {
      Fail("The change was not made: ", e);
    }
    if (attempt == kMaxAttempts) {
      ZR_THROW(CFS_EConfigException(
          ZR_TString::Format("The change was not made: other changes to the same keys came "
                             "first %d times",
                             attempt),
          ZR_TAny(ZR_TString(location_))));
    }
    std::this_thread::sleep_for(
        std::chrono::milliseconds(random() % (std::min(attempt, 20) * 2 + 1)));
  }
}

void EtcdStorage::Import(const ZR_TTree& tree, bool replace) {
  try {
    std::vector<EtcdEntry> existing = client_.Range(prefix_);
    if (!existing.empty()) {
      if (!replace) {
        throw LoadError(location_ + " already holds " + std::to_string(existing.size()) +
                        " keys (--force replaces them)");
      }
      client_.Transaction({}, {{EtcdWrite::kDeletePrefix, prefix_, ""}});
    }
    std::vector<EtcdWrite> batch;
    auto keys = TreeToKeys(tree);
    for (auto it = keys.begin(); it != keys.end(); ++it) {
      batch.push_back({EtcdWrite::kPut, prefix_ + it->first, it->second});
      if (batch.size() == kMaxTransactionOps || std::next(it) == keys.end()) {
        client_.Transaction({}, batch);
        batch.clear();
      }
    }
  } catch (const EtcdError& e) {
    throw LoadError(location_ + ": " + e.what());
  }
}

}  // namespace configdb
