// Small value types carried by ZR_TAny: URLs, data blocks and user identities.
#pragma once

#include <cstdint>
#include <vector>

#include "types/zr_string.h"

/// A URL held as text. Only "file://" URLs have a local name.
class ZR_TURL {
 public:
  ZR_TURL() = default;
  explicit ZR_TURL(const ZR_TString& text) : text_(text) {}

  const ZR_TString& Text() const { return text_; }
  /// The local path of a "file://" URL (host part dropped, %XX decoded); other URLs
  /// give their text unchanged.
  ZR_TString LocalName() const;
  /// "file://" + the (absolute) path with unsafe bytes %-encoded.
  static ZR_TURL LocalToURL(const ZR_TString& path);

  friend bool operator==(const ZR_TURL&, const ZR_TURL&) = default;

 private:
  ZR_TString text_;
};

/// A block of bytes.
class ZR_TDataBlock {
 public:
  ZR_TDataBlock() = default;
  explicit ZR_TDataBlock(size_t size) : bytes_(size) {}
  explicit ZR_TDataBlock(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}

  size_t Size() const { return bytes_.size(); }
  uint8_t* Data() { return bytes_.data(); }
  const uint8_t* Data() const { return bytes_.data(); }
  void Resize(size_t size) { bytes_.resize(size); }
  const std::vector<uint8_t>& Bytes() const { return bytes_; }

  friend bool operator==(const ZR_TDataBlock&, const ZR_TDataBlock&) = default;

 private:
  std::vector<uint8_t> bytes_;
};

/// An account: user name and domain (the host for local accounts).
class ZR_TUserInfo {
 public:
  ZR_TUserInfo() = default;
  ZR_TUserInfo(const ZR_TString& user, const ZR_TString& domain) : user_(user), domain_(domain) {}

  const ZR_TString& UserID() const { return user_; }
  const ZR_TString& Domain() const { return domain_; }

  friend bool operator==(const ZR_TUserInfo&, const ZR_TUserInfo&) = default;

 private:
  ZR_TString user_;
  ZR_TString domain_;
};
