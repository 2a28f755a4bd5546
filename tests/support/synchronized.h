// For the tests' recording stand-ins, whose state the component under test writes on its
// threads while the test reads it on its own: one mutex, and Locked(), which runs a
// function under it and returns the function's result.
#pragma once

#include <mutex>

namespace testing_support {

class Synchronized {
 protected:
  template <class F>
  auto Locked(F f) -> decltype(f()) {
    std::lock_guard<std::mutex> lock(mutex_);
    return f();
  }

 private:
  std::mutex mutex_;
};

}  // namespace testing_support
