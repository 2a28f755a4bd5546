/*
 * Stands in for the configuration server. AnswerFromTree maps each method name onto reads and
 * writes of a ZR_TTree. TreeDatabase guards one tree with a mutex and records each call as a line
 * before answering it, and it turns an unknown method into ZRM_ENoSuchServerMethod. TreeClient
 * hands every Call to a shared TreeDatabase.
 */
#include "tests/support/tree_database.h"

#include "errors/zrm_errors.h"

namespace testing_support {

bool AnswerFromTree(ZR_TTree& database, const std::string& method, const ZR_TDict& request,
                    ZR_TAny& reply) {
  // A lambda, so that P1 is read only by the branches that use it; SetSkipNotifyState and unknown
  // methods never touch it.
  auto path = [&] { return request.Get("P1").As<ZR_TString>(); };
  if (method == "Expand") {
    // Expand prefers a branch, then a leaf value, and for a missing path answers an empty tree
    // instead of failing.
    if (const ZR_TTree* branch = database.FindBranch(path())) {
      reply = ZR_TAny(*branch);
    } else if (const ZR_TAny* value = database.FindPath(path())) {
      reply = *value;
    } else {
      reply = ZR_TAny(ZR_TTree());
    }
  } else if (method == "[]") {
    const ZR_TAny* value = database.FindPath(path());
    if (value == nullptr) ZR_THROW(CFS_EIllegalPath(ZR_TString("no such path"), ZR_TAny(path())));
    reply = *value;
  } else if (method == "BranchAt") {
    // An existing branch is left as it is, with its contents.
    if (database.FindBranch(path()) == nullptr) database.AddPath(path(), ZR_TAny(ZR_TTree()));
  } else if (method == "SetAt" || method == "SetAtNoNotify") {
    database.AddPath(path(), request.Get("P2"));
  } else if (method == "Delete") {
    database.Remove(path());
  } else if (method != "SetSkipNotifyState") {
    return false;
  }
  return true;
}

std::string CallLine(const std::string& method, const ZR_TAny& p1, const ZR_TAny& p2) {
  std::string line = method + " " + p1.ReadableString().str();
  // An unset P2 is left out, so "Delete A" is not followed by an empty value.
  if (!p2.IsIllegal()) line += " " + p2.ReadableString().str();
  return line;
}

ZR_TAny TreeDatabase::Answer(const ZR_TDict& request) {
  const std::string method = request.Get("M").As<ZR_TString>().str();
  std::lock_guard<std::mutex> lock(mutex_);
  // The call is recorded under the lock before it is answered, so a call that throws is still
  // listed.
  calls_.push_back(CallLine(method, request.Get("P1"), request.Get("P2")));
  ZR_TAny reply;
  if (!AnswerFromTree(database_, method, request, reply)) {
    ZR_THROW(ZRM_ENoSuchServerMethod(ZR_TString(method)));
  }
  return reply;
}

std::vector<std::string> TreeDatabase::CallLines() {
  std::lock_guard<std::mutex> lock(mutex_);
  return calls_;
}

ZR_TTree TreeDatabase::Database() {
  std::lock_guard<std::mutex> lock(mutex_);
  return database_;
}

}  // namespace testing_support
