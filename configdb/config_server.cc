/*
 * Each request is routed by its "M" name through a fixed table to a handler that reads its
 * arguments and works on the Database; names not in the table go to the runtime's own Process.
 */
#include "configdb/config_server.h"

namespace configdb {
namespace {

const ZR_TString& PathArgument(const ZR_TDict& request) {
  return request.Get("P1").As<ZR_TString>();
}

}  // namespace

const ConfigServer::MethodEntry ConfigServer::kMethods[] = {
    {"Expand", &ConfigServer::Expand},
    {"[]", &ConfigServer::ValueAt},
    {"BranchAt", &ConfigServer::BranchAt},
    {"SetAt", &ConfigServer::SetAt},
    {"SetAtNoNotify", &ConfigServer::SetAt},
    {"Delete", &ConfigServer::Delete},
    {"SetSkipNotifyState", &ConfigServer::SetSkipNotifyState},
};

ConfigServer::ConfigServer(std::unique_ptr<Database> database)
    : ZRM_TServer(0, true), database_(std::move(database)) {}

// Shutting down in the body stops the serving while database_ still exists, since members are
// destroyed only after the body.
ConfigServer::~ConfigServer() { Shutdown(); }

void ConfigServer::Process(const ZR_TDict& request, ZR_TAny& reply) {
  const ZR_TString& name = request.Get("M").As<ZR_TString>();
  for (const auto& entry : kMethods) {
    // The table is searched in order and the first match wins.
    if (name == ZR_TString(entry.name)) return (this->*entry.method)(request, reply);
  }
  ZRM_TServer::Process(request, reply);
}

void ConfigServer::Expand(const ZR_TDict& request, ZR_TAny& reply) {
  reply = database_->Expand(PathArgument(request));
}

void ConfigServer::ValueAt(const ZR_TDict& request, ZR_TAny& reply) {
  reply = database_->ValueAt(PathArgument(request));
}

void ConfigServer::BranchAt(const ZR_TDict& request, ZR_TAny&) {
  database_->BranchAt(PathArgument(request));
}

void ConfigServer::SetAt(const ZR_TDict& request, ZR_TAny&) {
  const ZR_TString& path = PathArgument(request);
  // Find is used so that a missing value fails with its own message.
  const ZR_TAny* value = request.Find("P2");
  if (value == nullptr) ZR_THROW(ZR_EIllegalCast(ZR_TString("The value to set (P2) is missing")));
  database_->SetAt(path, *value);
}

void ConfigServer::Delete(const ZR_TDict& request, ZR_TAny&) {
  database_->Delete(PathArgument(request));
}

void ConfigServer::SetSkipNotifyState(const ZR_TDict& request, ZR_TAny&) {
  // A non-bool argument throws and leaves the flag as it was.
  skip_notify_ = request.Get("P1").As<bool>();
}

}  // namespace configdb
