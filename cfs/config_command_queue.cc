#include "cfs/config_command_queue.h"

namespace cfs {
namespace {

ZR_TDict Command(const char* name) {
  ZR_TDict command;
  command.Set("Command", ZR_TAny(ZR_TString(name)));
  return command;
}

}  // namespace

void ConfigCommandQueue::AddHost(const ZR_TString& host, const ZR_TString& configuration,
                                 bool enabled) {
  ZR_TDict command = Command("AddHost");
  command.Set("Host", ZR_TAny(host));
  command.Set("Configuration", ZR_TAny(configuration));
  command.Set("Enabled", ZR_TAny(enabled));
  Append(std::move(command));
}

void ConfigCommandQueue::RemoveHost(const ZR_TString& host) {
  ZR_TDict command = Command("RemoveHost");
  command.Set("Host", ZR_TAny(host));
  Append(std::move(command));
}

void ConfigCommandQueue::ReloadConfigServer() { Append(Command("ReloadCFS")); }

void ConfigCommandQueue::SetConfiguration(const ZR_TString& configuration) {
  ZR_TDict command = Command("SetConfiguration");
  command.Set("Configuration", ZR_TAny(configuration));
  Append(std::move(command));
}

void ConfigCommandQueue::Append(ZR_TDict command) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) return;
    commands_.Add(ZR_TAny(std::move(command)));  // if this throws, nothing was counted
  }
  count_.Release();
}

size_t ConfigCommandQueue::Length() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return commands_.Entries();
}

void ConfigCommandQueue::WaitUntilEmpty(std::chrono::milliseconds limit) const {
  std::unique_lock<std::mutex> lock(mutex_);
  emptied_.wait_for(lock, limit, [this] { return commands_.IsEmpty(); });
}

bool ConfigCommandQueue::Head(ZR_TDict& command) const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (commands_.IsEmpty()) return false;
  command = commands_.Head().As<ZR_TDict>();
  return true;
}

void ConfigCommandQueue::RemoveHead() {
  std::lock_guard<std::mutex> lock(mutex_);
  commands_.RemAtHead();
  if (commands_.IsEmpty()) emptied_.notify_all();
}

void ConfigCommandQueue::Close() {
  std::lock_guard<std::mutex> lock(mutex_);
  closed_ = true;
  commands_ = ZR_TList();
  emptied_.notify_all();
}

}  // namespace cfs
