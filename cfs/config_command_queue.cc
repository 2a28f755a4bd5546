/*
 * Keeps the configuration commands in a deque of shared tickets, oldest first. Producers build a
 * dict named by "Command", append it under the mutex and release one semaphore count for it. The
 * supervisor side marks the front command begun, then either finishes it, which pops it with
 * Written or Refused, or puts it back with its reached flag. Await sleeps on the condition
 * variable until its ticket has an outcome or, once its limit has passed, until the ticket is no
 * longer begun, and then takes out a command that was never begun. Close gives every queued
 * command NotRun and makes later appends NotRun at once.
 */
#include "cfs/config_command_queue.h"

#include <algorithm>
#include <optional>

namespace cfs {

// Every member is guarded by the queue's mutex.
struct QueuedCommand {
  explicit QueuedCommand(ZR_TDict c) : command(std::move(c)) {}

  const ZR_TDict command;
  bool begun = false;    ///< being carried out now
  bool reached = false;  ///< an attempt reached a configuration server and did not end
  // Empty while the command is queued. It is set once, by Complete or by Append on a closed queue,
  // and Await takes a value here as final.
  std::optional<CommandOutcome> outcome;
};

namespace {

ZR_TDict Command(const char* name) {
  ZR_TDict command;
  command.Set("Command", ZR_TAny(ZR_TString(name)));
  return command;
}

}  // namespace

CommandTicket ConfigCommandQueue::AddHost(const ZR_TString& host, const ZR_TString& configuration,
                                          bool enabled) {
  ZR_TDict command = Command("AddHost");
  command.Set("Host", ZR_TAny(host));
  command.Set("Configuration", ZR_TAny(configuration));
  command.Set("Enabled", ZR_TAny(enabled));
  return Append(std::move(command));
}

CommandTicket ConfigCommandQueue::RemoveHost(const ZR_TString& host) {
  ZR_TDict command = Command("RemoveHost");
  command.Set("Host", ZR_TAny(host));
  return Append(std::move(command));
}

CommandTicket ConfigCommandQueue::ReloadConfigServer() { return Append(Command("ReloadCFS")); }

CommandTicket ConfigCommandQueue::SetConfiguration(const ZR_TString& configuration,
                                                   const ZR_TString& daemon) {
  ZR_TDict command = Command("SetConfiguration");
  command.Set("Configuration", ZR_TAny(configuration));
  if (!daemon.Empty()) command.Set("Daemon", ZR_TAny(daemon));
  return Append(std::move(command));
}

CommandTicket ConfigCommandQueue::Append(ZR_TDict command) {
  auto ticket = std::make_shared<QueuedCommand>(std::move(command));
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) {
      // On a closed queue the ticket is returned already holding NotRun, neither queued nor
      // counted, so Await on it returns at once.
      ticket->outcome = CommandOutcome::NotRun;
      return ticket;
    }
    commands_.push_back(ticket);  // if this throws, nothing was counted
  }
  // The count is released only after the push succeeded and outside the lock, so each count stands
  // for a command that did reach the deque.
  count_.Release();
  return ticket;
}

CommandOutcome ConfigCommandQueue::Await(const CommandTicket& ticket,
                                         std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(mutex_);
  // Bounded wait: it ends early only when an outcome arrives, and otherwise after `limit`.
  changed_.wait_for(lock, limit, [&] { return ticket->outcome.has_value(); });
  // Unbounded wait: when the command was begun, Await waits for FinishHead or PutBackHead to
  // notify. With a 20 s limit and an attempt begun at 19 s that runs 5 s, Await returns at about
  // 24 s.
  changed_.wait(lock, [&] { return ticket->outcome.has_value() || !ticket->begun; });
  if (ticket->outcome) return *ticket->outcome;
  // The attempt reached a server, so the command is left at the front to be carried out whole
  // later.
  if (ticket->reached) return CommandOutcome::Pending;
  // A withdrawn command's semaphore count is not taken back, so a later BeginHead for that count
  // can find the queue empty and return false.
  if (auto it = std::find(commands_.begin(), commands_.end(), ticket); it != commands_.end()) {
    commands_.erase(it);
  }
  return CommandOutcome::Withdrawn;
}

size_t ConfigCommandQueue::Length() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return commands_.size();
}

void ConfigCommandQueue::ForEachQueued(const std::function<void(const ZR_TDict&)>& visit) const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const CommandTicket& queued : commands_) visit(queued->command);
}

bool ConfigCommandQueue::BeginHead(ZR_TDict& command) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (commands_.empty()) return false;
  commands_.front()->begun = true;
  command = commands_.front()->command;
  return true;
}

void ConfigCommandQueue::FinishHead(bool written) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Complete works on whatever is at the front; here that is the command BeginHead handed out,
  // since only the supervisor thread pops.
  Complete(written ? CommandOutcome::Written : CommandOutcome::Refused);
}

void ConfigCommandQueue::PutBackHead(bool reached) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (commands_.empty()) return;
  commands_.front()->begun = false;
  // Reached only ever turns on: one attempt that reached a server keeps the command Pending for
  // every later Await.
  commands_.front()->reached = commands_.front()->reached || reached;
  changed_.notify_all();
}

void ConfigCommandQueue::Close() {
  std::lock_guard<std::mutex> lock(mutex_);
  closed_ = true;
  while (!commands_.empty()) Complete(CommandOutcome::NotRun);
}

// Does nothing on an empty queue; each call pops exactly one command and wakes every Await.
void ConfigCommandQueue::Complete(CommandOutcome outcome) {
  if (commands_.empty()) return;
  commands_.front()->begun = false;
  commands_.front()->outcome = outcome;
  commands_.pop_front();
  changed_.notify_all();
}

}  // namespace cfs
