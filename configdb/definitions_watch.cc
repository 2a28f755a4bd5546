#include "configdb/definitions_watch.h"

#include "configdb/etcd_storage.h"

namespace configdb {
namespace {

// After etcd failed, the watch is made again this much later.
constexpr int kRetryMs = 1000;
// A change is reported once no other has come for this long, so that a burst (a whole
// import, a host's several keys) makes one reload.
constexpr int kQuietMs = 100;

}  // namespace

bool IsDefinitionKey(const std::string& key) {
  for (const char* root :
       {"Servers/VARA/Programs", "Servers/VARA/Servers", "Servers/VARA/Hosts", "Resources"}) {
    std::string branch = root;
    if (key == branch || key.starts_with(branch + "/") || branch.starts_with(key + "/")) {
      return true;
    }
  }
  return false;
}

DefinitionsWatch::DefinitionsWatch(const std::string& location, std::function<void()> reload)
    : prefix_(ParseEtcdLocation(location).prefix + "/"),
      reload_(std::move(reload)),
      client_(ParseEtcdLocation(location).endpoints),
      follower_([this] { Follow(); }),
      caller_([this] { CallReload(); }) {}

DefinitionsWatch::~DefinitionsWatch() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  follower_.join();
  caller_.join();
}

void DefinitionsWatch::Request() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    pending_ = true;
  }
  wake_.notify_all();
}

bool DefinitionsWatch::Pause(int ms) {
  std::unique_lock<std::mutex> lock(mutex_);
  return !wake_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stop_.load(); });
}

void DefinitionsWatch::Follow() {
  int64_t seen = 0;
  while (!stop_) {
    const int64_t before = seen;
    try {
      client_.Watch(prefix_, seen, stop_, [this](const std::vector<std::string>& keys) {
        for (const auto& key : keys) {
          if (key.starts_with(prefix_) && IsDefinitionKey(key.substr(prefix_.size()))) {
            return Request();
          }
        }
      });
    } catch (const EtcdError&) {
      // etcd no longer has the changes since: which they were is not known, so load all.
      if (before > 0 && seen == 0) Request();
      if (!Pause(kRetryMs)) return;
    }
  }
}

void DefinitionsWatch::CallReload() {
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      wake_.wait(lock, [this] { return pending_ || stop_; });
      if (stop_) return;
    }
    // Let the rest of a burst come; then one call for all of it.
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        pending_ = false;
      }
      if (!Pause(kQuietMs)) return;
      std::lock_guard<std::mutex> lock(mutex_);
      if (!pending_) break;
    }
    reload_();
  }
}

}  // namespace configdb
