#include "configdb/etcd_client.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>

#include "configdb/curl_library.h"

namespace configdb {
namespace {

using nlohmann::json;

// A connection that takes longer than this is to a host that is down; a request that
// takes longer is to an etcd that has stopped answering (no quorum, say). Both are well
// below the time a caller of cfs waits for its answer.
constexpr long kConnectTimeoutMs = 1000;
constexpr long kRequestTimeoutMs = 4000;
// A member answers HTTP 503 (unavailable) while the cluster chooses a new leader, for
// about an election timeout (1 s by default) after the old one went: the request is then
// tried at the other members and again, for up to this long, until one serves it.
constexpr auto kElectionWait = std::chrono::milliseconds(5000);
constexpr auto kRetryPause = std::chrono::milliseconds(100);
// An answer larger than this is not a configuration tree.
constexpr size_t kMaxAnswer = 64 << 20;

const char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string Base64Encode(const std::string& bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (size_t i = 0; i < bytes.size(); i += 3) {
    uint32_t n = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) n |= static_cast<unsigned char>(bytes[i + 2]);
    out += kBase64[(n >> 18) & 63];
    out += kBase64[(n >> 12) & 63];
    out += i + 1 < bytes.size() ? kBase64[(n >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? kBase64[n & 63] : '=';
  }
  return out;
}

std::string Base64Decode(const std::string& text) {
  std::string out;
  uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
    if (c == '=') break;
    const char* at = std::char_traits<char>::find(kBase64, 64, c);
    if (at == nullptr) throw EtcdError("etcd answered with a key or value that is not base64");
    bits = (bits << 6) | static_cast<uint32_t>(at - kBase64);
    if (++count == 4) {
      out += static_cast<char>(bits >> 16);
      out += static_cast<char>(bits >> 8);
      out += static_cast<char>(bits);
      bits = 0, count = 0;
    }
  }
  if (count == 2) out += static_cast<char>(bits >> 4);
  if (count == 3) out += static_cast<char>(bits >> 10), out += static_cast<char>(bits >> 2);
  return out;
}

// Where an answer goes: whole into `text`, or for a stream each line to `onLine` as it
// comes (false from it ends the transfer).
struct Receiver {
  std::string text;
  const std::function<bool(const std::string&)>* onLine = nullptr;
  const std::atomic<bool>* stop = nullptr;
  std::string failure;  // what a line could not be handled for
};

size_t Collect(char* data, size_t size, size_t count, void* target) {
  auto* receiver = static_cast<Receiver*>(target);
  if (receiver->text.size() + size * count > kMaxAnswer) return 0;  // ends the transfer
  receiver->text.append(data, size * count);
  if (receiver->onLine == nullptr) return size * count;
  // No exception may cross the HTTP library's C frames: it ends the transfer instead.
  try {
    for (size_t end; (end = receiver->text.find('\n')) != std::string::npos;) {
      std::string line = receiver->text.substr(0, end);
      receiver->text.erase(0, end + 1);
      if (!(*receiver->onLine)(line)) return 0;
    }
  } catch (const std::exception& e) {
    receiver->failure = e.what();
    return 0;
  }
  return size * count;
}

// Called about once a second during a transfer: a set stop flag ends it.
int Progress(void* target, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* receiver = static_cast<Receiver*>(target);
  return receiver->stop != nullptr && receiver->stop->load() ? 1 : 0;
}

// etcd writes 64-bit numbers as JSON strings.
int64_t Number(const json& value) {
  if (value.is_number_integer()) return value.get<int64_t>();
  int64_t number = 0;
  const std::string* text = value.get_ptr<const std::string*>();
  if (text == nullptr ||
      std::from_chars(text->data(), text->data() + text->size(), number).ec != std::errc()) {
    throw EtcdError("etcd answered with a revision that is not a number");
  }
  return number;
}

json Parse(const std::string& answer) {
  json document = json::parse(answer, nullptr, false);
  if (document.is_discarded() || !document.is_object()) {
    throw EtcdError("etcd answered with something that is not a JSON object");
  }
  return document;
}

}  // namespace

EtcdClient::EtcdClient(std::vector<std::string> endpoints) : endpoints_(std::move(endpoints)) {
  Curl();  // fails here, naming the library, when it cannot be loaded
}

std::string EtcdClient::Endpoints() const {
  std::string joined;
  for (const auto& endpoint : endpoints_) joined += (joined.empty() ? "" : ",") + endpoint;
  return joined;
}

std::string EtcdClient::Post(const std::string& path, const std::string& body, long timeoutMs,
                             const std::function<bool(const std::string&)>* onLine,
                             const std::atomic<bool>* stop) {
  std::string failure;
  const auto giveUp = std::chrono::steady_clock::now() + kElectionWait;
  for (;;) {
    bool unavailable = false;
    const size_t first = preferred_.load();
    for (size_t i = 0; i < endpoints_.size(); ++i) {
      const size_t index = (first + i) % endpoints_.size();
      Answer answer = PostTo(endpoints_[index], path, body, timeoutMs, onLine, stop);
      if (!answer.reached) {
        failure += (failure.empty() ? "" : "; ") + endpoints_[index] + ": " + answer.text;
        continue;
      }
      if (answer.status == 503) {
        unavailable = true;
        failure += (failure.empty() ? "" : "; ") + endpoints_[index] + ": " + answer.text;
        continue;
      }
      preferred_ = index;
      if (answer.status != 200) {
        throw EtcdError("etcd at " + endpoints_[index] + " refused " + path + ": " + answer.text);
      }
      return answer.text;
    }
    // A repeated request is one whose answer was lost or that etcd dropped in the change
    // of leader: a transaction may then have been made already, and its guards (a
    // revision) make the repeat fail rather than write twice.
    if (!unavailable || std::chrono::steady_clock::now() >= giveUp ||
        (stop != nullptr && stop->load())) {
      break;
    }
    std::this_thread::sleep_for(kRetryPause);
  }
  throw EtcdError("etcd at " + Endpoints() + " cannot be reached: " + failure);
}

EtcdClient::Answer EtcdClient::PostTo(const std::string& endpoint, const std::string& path,
                                      const std::string& body, long timeoutMs,
                                      const std::function<bool(const std::string&)>* onLine,
                                      const std::atomic<bool>* stop) {
  const CurlLibrary& lib = Curl();
  std::unique_ptr<CURL, void (*)(CURL*)> curl(lib.easy_init(), lib.easy_cleanup);
  if (!curl) throw EtcdError("cannot make an HTTP handle");
  std::string url = "http://" + endpoint + path;
  Receiver receiver{"", onLine, stop, ""};
  lib.easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  lib.easy_setopt(curl.get(), CURLOPT_POSTFIELDS, body.c_str());
  lib.easy_setopt(curl.get(), CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  lib.easy_setopt(curl.get(), CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
  lib.easy_setopt(curl.get(), CURLOPT_TIMEOUT_MS, timeoutMs);
  lib.easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);  // timeouts without SIGALRM
  // A stream that has no timeout notices a host gone by TCP keepalive.
  lib.easy_setopt(curl.get(), CURLOPT_TCP_KEEPALIVE, 1L);
  lib.easy_setopt(curl.get(), CURLOPT_TCP_KEEPIDLE, 5L);
  lib.easy_setopt(curl.get(), CURLOPT_TCP_KEEPINTVL, 5L);
  lib.easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, Collect);
  lib.easy_setopt(curl.get(), CURLOPT_WRITEDATA, &receiver);
  lib.easy_setopt(curl.get(), CURLOPT_XFERINFOFUNCTION, Progress);
  lib.easy_setopt(curl.get(), CURLOPT_XFERINFODATA, &receiver);
  lib.easy_setopt(curl.get(), CURLOPT_NOPROGRESS, 0L);
  CURLcode rc = lib.easy_perform(curl.get());
  if (rc == CURLE_WRITE_ERROR || rc == CURLE_ABORTED_BY_CALLBACK) {
    throw EtcdError("etcd at " + endpoint + ": " + path + " ended early" +
                    (receiver.failure.empty() ? "" : ": " + receiver.failure));
  }
  if (rc != CURLE_OK) return {false, 0, lib.easy_strerror(rc)};
  long status = 0;
  lib.easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
  if (status == 200) return {true, status, std::move(receiver.text)};
  json document = json::parse(receiver.text, nullptr, false);
  return {true, status,
          document.is_object() && document.contains("message")
              ? document["message"].dump()
              : "HTTP status " + std::to_string(status)};
}

namespace {

// Appends the keys of etcd's answer to one range request to `entries`.
void AppendEntries(const json& range, std::vector<EtcdEntry>& entries) {
  if (!range.contains("kvs")) return;
  for (const auto& kv : range["kvs"]) {
    entries.push_back({Base64Decode(kv.value("key", "")), Base64Decode(kv.value("value", "")),
                       Number(kv.value("mod_revision", json(0)))});
  }
}

}  // namespace

std::vector<EtcdEntry> EtcdClient::Range(const std::string& prefix, int64_t* revision) {
  json body = {{"key", Base64Encode(prefix)}, {"range_end", Base64Encode(PrefixEnd(prefix))}};
  json answer = Parse(Post("/v3/kv/range", body.dump(), kRequestTimeoutMs));
  try {
    if (revision != nullptr) {
      *revision =
          answer.contains("header") ? Number(answer["header"].value("revision", json(0))) : 0;
    }
    std::vector<EtcdEntry> entries;
    AppendEntries(answer, entries);
    return entries;
  } catch (const json::exception& e) {  // a member of another type than etcd's
    throw EtcdError(std::string("etcd answered with an unexpected range: ") + e.what());
  }
}

std::vector<EtcdEntry> EtcdClient::RangeWithKeys(const std::string& prefix,
                                                 const std::vector<std::string>& keys) {
  // A transaction without conditions: its reads all see one revision.
  json reads = json::array();
  reads.push_back(
      {{"request_range",
        {{"key", Base64Encode(prefix)}, {"range_end", Base64Encode(PrefixEnd(prefix))}}}});
  for (const auto& key : keys) reads.push_back({{"request_range", {{"key", Base64Encode(key)}}}});
  json body = {{"success", reads}};
  json answer = Parse(Post("/v3/kv/txn", body.dump(), kRequestTimeoutMs));
  try {
    std::vector<EtcdEntry> entries;
    if (!answer.contains("responses") || answer["responses"].size() != reads.size()) {
      throw EtcdError("etcd answered a read of " + std::to_string(reads.size()) +
                      " ranges with another number of answers");
    }
    for (const auto& response : answer["responses"]) {
      AppendEntries(response.at("response_range"), entries);
    }
    return entries;
  } catch (const json::exception& e) {  // a member of another type than etcd's
    throw EtcdError(std::string("etcd answered with an unexpected range: ") + e.what());
  }
}

bool EtcdClient::Transaction(const std::vector<EtcdGuard>& guards,
                             const std::vector<EtcdWrite>& writes) {
  json compare = json::array(), success = json::array();
  for (const auto& guard : guards) {
    // etcd compares a missing key as one whose revisions are 0, and with a range_end
    // every key of the range.
    json condition = {{"key", Base64Encode(guard.key)}, {"target", "MOD"}};
    if (guard.kind == EtcdGuard::kChangedAt) {
      condition["result"] = "EQUAL";
      condition["mod_revision"] = std::to_string(guard.revision);
    } else {
      condition["range_end"] = Base64Encode(PrefixEnd(guard.key));
      condition["result"] = "LESS";
      condition["mod_revision"] = std::to_string(guard.revision + 1);
    }
    compare.push_back(condition);
  }
  for (const auto& write : writes) {
    std::string key = Base64Encode(write.key);
    switch (write.kind) {
      case EtcdWrite::kPut:
        success.push_back({{"request_put", {{"key", key}, {"value", Base64Encode(write.value)}}}});
        break;
      case EtcdWrite::kDelete:
        success.push_back({{"request_delete_range", {{"key", key}}}});
        break;
      case EtcdWrite::kDeletePrefix:
        success.push_back({{"request_delete_range",
                            {{"key", key}, {"range_end", Base64Encode(PrefixEnd(write.key))}}}});
        break;
    }
  }
  json body = {{"compare", compare}, {"success", success}};
  json answer = Parse(Post("/v3/kv/txn", body.dump(), kRequestTimeoutMs));
  const json* succeeded = answer.contains("succeeded") ? &answer["succeeded"] : nullptr;
  if (succeeded != nullptr && !succeeded->is_boolean()) {
    throw EtcdError("etcd answered a transaction with a \"succeeded\" that is not true or false");
  }
  return succeeded != nullptr && succeeded->get<bool>();
}

void EtcdClient::Watch(const std::string& prefix, int64_t& seen, const std::atomic<bool>& stop,
                       const Changed& changed) {
  json request = {{"key", Base64Encode(prefix)}, {"range_end", Base64Encode(PrefixEnd(prefix))}};
  if (seen > 0) request["start_revision"] = std::to_string(seen + 1);
  bool cancelled = false;
  std::function<bool(const std::string&)> onLine = [&](const std::string& line) {
    json message = json::parse(line, nullptr, false);
    if (!message.is_object() || !message.contains("result") || !message["result"].is_object()) {
      return true;
    }
    const json& result = message["result"];
    if (result.value("canceled", false)) {
      cancelled = true;
      return false;
    }
    std::vector<std::string> keys;
    if (result.contains("events")) {
      for (const auto& event : result["events"]) {
        if (event.contains("kv")) keys.push_back(Base64Decode(event["kv"].value("key", "")));
      }
    }
    if (result.contains("header")) {
      seen = std::max(seen, Number(result["header"].value("revision", json(0))));
    }
    if (!keys.empty()) changed(keys);
    return true;
  };  // runs inside the transfer: what it throws ends the watch with an EtcdError
  try {
    Post("/v3/watch", json{{"create_request", request}}.dump(), 0, &onLine, &stop);
  } catch (const EtcdError&) {
    if (cancelled) {
      std::string gone = std::to_string(seen + 1);
      seen = 0;
      throw EtcdError("etcd ended the watch: revision " + gone + " is gone");
    }
    if (!stop) throw;
  }
}

std::string PrefixEnd(const std::string& prefix) {
  std::string end = prefix;
  while (!end.empty() && static_cast<unsigned char>(end.back()) == 0xff) end.pop_back();
  if (!end.empty()) end.back() = static_cast<char>(end.back() + 1);
  return end;
}

}  // namespace configdb
