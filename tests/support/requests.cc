/*
 * Builds a request dict with the method under "M" and each argument, in order, under "P1", "P2",
 * and so on.
 */
#include "tests/support/requests.h"

#include <string>

namespace testing_support {

ZR_TDict Request(const char* method, const std::vector<ZR_TAny>& args) {
  ZR_TDict request;
  request.Set("M", ZR_TAny(method));
  for (size_t i = 0; i < args.size(); ++i) request.Set("P" + std::to_string(i + 1), args[i]);
  return request;
}

}  // namespace testing_support
