// LogLineBatch: the log lines that one thread writes while a batch is open, kept and
// written in one system call when it closes. A request that is answered at once (a
// location request of mode 2, traced at level 10) writes three lines: batched, they cost
// one write to the log pipe instead of three. A batch must not stay open across a wait,
// or its lines would be late.
#pragma once

#include <string>
#include <string_view>

namespace name_service {

class LogLineBatch final {
 public:
  /// Opens a batch on this thread when `open`; otherwise lines are written as they come.
  explicit LogLineBatch(bool open);
  /// Closes the batch (see Close()).
  ~LogLineBatch();
  LogLineBatch(const LogLineBatch&) = delete;
  LogLineBatch& operator=(const LogLineBatch&) = delete;

  /// Writes the kept lines to standard output in one write; later lines go out as they
  /// come.
  void Close();

  /// Keeps `line` in this thread's open batch; false when none is open.
  static bool Append(std::string_view line);

 private:
  std::string lines_;
  std::string* outer_ = nullptr;  ///< the batch that was open before this one
  bool open_ = false;
};

}  // namespace name_service
