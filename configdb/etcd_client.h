// EtcdClient: the few calls of etcd's v3 key-value API that the configuration database
// needs, over etcd's HTTP+JSON gateway (POST /v3/kv/...; keys and values base64). etcd
// 3.4 (Debian 12) serves the gateway under both /v3/ and the older /v3beta/; /v3/ is the
// one later versions keep.
//
// The gateway is plain HTTP with JSON bodies, so a well-kept HTTP client (libcurl) and
// the JSON library the project already uses are all it takes; etcd's native gRPC API
// would bring a large code generator and runtime for the same few calls.
//
// Every call but Watch is bounded in time (a connect timeout and a whole-request timeout), tries
// the endpoints in turn starting from the last one that answered, and throws EtcdError
// when none answers or etcd refuses the request. A member that answers that it cannot
// serve now (the cluster is choosing a new leader) counts as one that does not answer,
// and the members are tried again for a few seconds, so that losing one member of a
// cluster that keeps its quorum fails no call. Thread-safe: each call has its own
// HTTP handle.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace configdb {

/// etcd out of reach, or a request it refused; what() says which.
class EtcdError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct EtcdEntry {
  std::string key;
  std::string value;
  int64_t modRevision = 0;
};

/// A condition of a transaction.
struct EtcdGuard {
  enum Kind {
    kChangedAt,      // `key` was last changed at `revision` (0: it does not exist)
    kUnchangedAfter  // no key that starts with `key` was made or changed after `revision`
  };
  Kind kind;
  std::string key;
  int64_t revision = 0;
};

/// A write of a transaction.
struct EtcdWrite {
  enum Kind { kPut, kDelete, kDeletePrefix };
  Kind kind;
  std::string key;  // the prefix for kDeletePrefix
  std::string value;
};

class EtcdClient {
 public:
  /// `endpoints`: "HOST:PORT" each, at least one.
  explicit EtcdClient(std::vector<std::string> endpoints);

  /// The endpoints, joined by ",", for messages.
  std::string Endpoints() const;

  /// Every key that starts with `prefix` (not empty), in key order; `revision`, when
  /// given, is set to the revision of etcd that they are the keys of.
  std::vector<EtcdEntry> Range(const std::string& prefix, int64_t* revision = nullptr);
  /// Every key that starts with `prefix` (not empty), in key order, then each of `keys`
  /// that exists, in their order; all read at one revision (one transaction, so `keys`
  /// may hold at most etcd's --max-txn-ops less one).
  std::vector<EtcdEntry> RangeWithKeys(const std::string& prefix,
                                       const std::vector<std::string>& keys);

  using Changed = std::function<void(const std::vector<std::string>& keys)>;
  /// Follows the changes to the keys that start with `prefix` after revision `seen` (0:
  /// from now), calling `changed` with the keys of each change and setting `seen` to
  /// each revision it sees, until `stop` is set (within a second) or the stream ends. Has
  /// no time limit: a stopped etcd holds it until it goes on, a gone one ends it (TCP
  /// keepalive). Throws EtcdError when no endpoint answers, and when etcd no longer has
  /// the revisions after `seen` (compacted), setting `seen` to 0 then.
  void Watch(const std::string& prefix, int64_t& seen, const std::atomic<bool>& stop,
             const Changed& changed);

  /// Makes every write of `writes` at once when every guard holds, nothing otherwise.
  /// Returns whether the guards held.
  bool Transaction(const std::vector<EtcdGuard>& guards, const std::vector<EtcdWrite>& writes);

 private:
  // The text of the answer to the JSON `body` posted to `path` ("/v3/kv/range", say),
  // within `timeoutMs` (0: no limit). With `onLine`, the answer is a stream: each line
  // goes to `onLine` as it comes (false from it ends the stream), and `stop` ends it.
  std::string Post(const std::string& path, const std::string& body, long timeoutMs,
                   const std::function<bool(const std::string&)>* onLine = nullptr,
                   const std::atomic<bool>* stop = nullptr);

  // One endpoint's answer: `reached` false when it could not be had (`text` says why);
  // otherwise its HTTP status and, for 200, its text, for others etcd's message.
  struct Answer {
    bool reached;
    long status;
    std::string text;
  };
  Answer PostTo(const std::string& endpoint, const std::string& path, const std::string& body,
                long timeoutMs, const std::function<bool(const std::string&)>* onLine,
                const std::atomic<bool>* stop);

  // Constant after construction.
  const std::vector<std::string> endpoints_;

  // The endpoint that answered last, tried first.
  std::atomic<size_t> preferred_{0};
};

/// The first key after every key that starts with `prefix` (etcd's "range_end").
std::string PrefixEnd(const std::string& prefix);

}  // namespace configdb
