// ConfigSource: what the launcher reads from the configuration server, the narrow
// interface through which a definition the tables miss, and the data root, are fetched.
#pragma once

#include "types/zr_types.h"

namespace launch {

class ConfigSource {
 public:
  virtual ~ConfigSource() = default;
  /// "Expand" of `path` as a tree. Throws what the call throws, ZR_EIllegalCast when the
  /// answer is not a tree, ZRM_ECFSIsNotRunning when no configuration server is known.
  virtual ZR_TTree Expand(const ZR_TString& path) = 0;
  /// Calls `method` ("[]", "Expand") with `path` and answers the reply as it is. Throws
  /// as Expand() does.
  virtual ZR_TAny Call(const char* method, const ZR_TString& path) = 0;
};

}  // namespace launch
