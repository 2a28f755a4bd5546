#include "service/key_container.h"

#include <filesystem>
#include <iostream>

#include "platform/crypto.h"
#include "platform/error_codes.h"
#include "platform/private_files.h"
#include "platform/store.h"
#include "platform/whole_file.h"

namespace service {
namespace {

/// Writes a new key pair to `path` unless there is one. A file is replaced whole, so a
/// crash never leaves half a key behind to be taken for a whole one.
long EnsureKeyPair(const std::string& path) {
  std::error_code error;
  if (std::filesystem::exists(path, error)) return platform::kSuccess;
  std::string pem, problem;
  if (!platform::GenerateKeyPair(pem, problem)) {
    std::cerr << "VARA: the key container cannot be prepared: " << problem << std::endl;
    return platform::kErrorInternal;
  }
  return platform::ReplaceWholeFile(path, pem, problem);
}

}  // namespace

std::string KeyContainerPath() { return platform::StateRoot() + "/keys/" + kKeyContainerName; }

long PrepareKeyContainer() {
  std::string container = KeyContainerPath();
  long rc = platform::MakePrivateDirectory(platform::StateRoot() + "/keys");
  if (rc == platform::kSuccess) rc = platform::MakePrivateDirectory(container);
  if (rc == platform::kSuccess) rc = EnsureKeyPair(container + "/" + kSignatureKeyFile);
  if (rc == platform::kSuccess) rc = EnsureKeyPair(container + "/" + kExchangeKeyFile);
  return rc;
}

long DeleteKeyContainer() {
  std::error_code error;
  std::uintmax_t removed = std::filesystem::remove_all(KeyContainerPath(), error);
  if (error) return platform::ErrorFromErrno(error.value());
  return removed > 0 ? platform::kSuccess : platform::kErrorFileNotFound;
}

}  // namespace service
