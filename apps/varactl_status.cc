/*
 * Gathers the daemon's status over one client connection and prints it as a table or as indented
 * JSON. ShowStatus opens the connection, and Ask fills a Daemon snapshot through a fixed series of
 * RPCs. PrintTable or PrintJson then formats that snapshot without further calls. Any failing RPC
 * propagates to the caller as an exception, except an access denial on OutputListeners, which is
 * kept as an empty listeners value.
 */
#include "apps/varactl_status.h"

#include <cstdio>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "types/zr_json.h"
#include "types/zrm_client.h"

namespace varactl {
namespace {

struct Daemon {
  std::string host;
  unsigned short port = 0;
  std::string role, master;
  bool ready = false, operational = false;
  ZR_TTime started;
  /// Null when this caller may not list them (an administrator's method).
  std::optional<ZR_TList> listeners;
  ZR_TList servers;
};

// port is taken from the caller because no RPC returns it.
Daemon Ask(ZRM_TClient& client, unsigned short port) {
  Daemon d;
  d.host = client.RPC("ServerName").As<ZR_TString>().str();
  d.port = port;
  d.role = client.RPC("GetServerConfiguration").As<ZR_TString>().str();
  d.master = client.RPC("MasterServerName").As<ZR_TString>().str();
  d.ready = client.RPC("IsVARAReady").As<bool>();
  d.operational = client.RPC("IsOperational").As<bool>();
  d.started = client.RPC("GetStartTime").As<ZR_TTime>();
  try {
    d.listeners = client.RPC("OutputListeners").As<ZR_TList>();
  } catch (const ZR_EException& e) {
    // Only an access denial is tolerated; listeners then stays empty, and any other error ends the
    // status request.
    if (!e.IsA("ZRM_EAccessDenied")) throw;
  }
  // "*" asks for every server the daemon knows, registered or not.
  d.servers = client.RPC("ServerStatus", "*").As<ZR_TList>();
  return d;
}

// A missing or illegal field prints as "-", so no table column is ever blank.
std::string Text(const ZR_TDict& item, const char* key) {
  const ZR_TAny* value = item.Find(key);
  return value == nullptr || value->IsIllegal() ? "-" : value->PrintString().str();
}

std::string Since(const ZR_TDict& item) {
  const ZR_TAny* value = item.Find("Since");
  const ZR_TTime* time = value ? value->DynamicCast<ZR_TTime>() : nullptr;
  return time ? time->Format("%Y-%m-%d %H:%M:%S").str() : "-";
}

std::string Uptime(const ZR_TTime& started) {
  // Whole seconds between started and a default ZR_TTime. Under an hour it prints minutes and
  // seconds: 125 gives "2min 5s". From an hour on it prints hours and minutes: 3725 gives "1h
  // 2min".
  int64_t s = (ZR_TTime() - started).TotalMicros() / 1000000;
  char text[64];
  if (s < 3600) {
    std::snprintf(text, sizeof text, "%lldmin %llds", static_cast<long long>(s / 60),
                  static_cast<long long>(s % 60));
  } else {
    std::snprintf(text, sizeof text, "%lldh %lldmin", static_cast<long long>(s / 3600),
                  static_cast<long long>(s / 60 % 60));
  }
  return text;
}

void PrintTable(const Daemon& d) {
  // A filled circle marks a ready daemon and a hollow one a daemon that is not ready.
  std::printf("%s VARA on %s, port %u\n", d.ready ? "\u25cf" : "\u25cb", d.host.c_str(), d.port);
  std::printf("      Role: %s (master host: %s)\n", d.role.c_str(),
              d.master.empty() ? "none" : d.master.c_str());
  std::printf("     State: %s, %s\n", d.ready ? "ready" : "not ready",
              d.operational ? "operational" : "not operational");
  std::printf("   Started: %s; %s ago\n", d.started.Format("%Y-%m-%d %H:%M:%S").c_str(),
              Uptime(d.started).c_str());
  std::string cfs = "not registered";
  for (const auto& value : d.servers) {
    const auto& item = value.As<ZR_TDict>();
    // CFS counts as registered only when its Port is not "0". If several entries match, the last
    // one wins.
    if (Text(item, "Name") == "CFS" && Text(item, "Port") != "0") {
      cfs = "port " + Text(item, "Port") + ", process " + Text(item, "PID");
    }
  }
  std::printf("Config srv: CFS %s\n", cfs.c_str());
  if (!d.listeners) {
    std::printf(" Listeners: (administrators only)\n");
  } else {
    std::string names;
    for (const auto& value : *d.listeners) {
      const auto& item = value.As<ZR_TDict>();
      names += (names.empty() ? "" : ", ") + Text(item, "Node") + ":" + Text(item, "Port");
    }
    std::printf(" Listeners: %s\n", names.empty() ? "none" : names.c_str());
  }
  std::printf("\n%-20s %4s %6s %8s %4s %-19s %-7s %7s %6s %6s %9s\n", "SERVER", "INST", "PORT",
              "PID", "PRIO", "SINCE", "STARTER", "LOCATES", "STARTS", "FAILED", "LASTSTART");
  for (const auto& value : d.servers) {
    const auto& item = value.As<ZR_TDict>();
    // A Port of "0" marks a server that is not registered, so its instance, port and starter print
    // as "-".
    bool registered = Text(item, "Port") != "0";
    std::string starter = !registered                               ? "-"
                          : Text(item, "StartedByDaemon") == "true" ? "daemon"
                                                                    : "itself";
    std::string last = Text(item, "LastStartMs");
    if (last != "-") last += " ms";
    std::printf("%-20s %4s %6s %8s %4s %-19s %-7s %7s %6s %6s %9s\n", Text(item, "Name").c_str(),
                registered ? Text(item, "Instance").c_str() : "-",
                registered ? Text(item, "Port").c_str() : "-", Text(item, "PID").c_str(),
                Text(item, "Priority").c_str(), Since(item).c_str(), starter.c_str(),
                Text(item, "Locates").c_str(), Text(item, "Starts").c_str(),
                Text(item, "FailedStarts").c_str(), last.c_str());
  }
}

void PrintJson(const Daemon& d) {
  nlohmann::json out = {
      {"host", d.host},
      {"port", d.port},
      {"role", d.role},
      {"master", d.master},
      {"ready", d.ready},
      {"operational", d.operational},
      {"started", d.started.Format("%Y-%m-%dT%H:%M:%S%z").str()},
      {"listeners", d.listeners ? zr_json::ToJson(ZR_TAny(*d.listeners), zr_json::Style::Display)
                                : nlohmann::json()},
      {"servers", nlohmann::json::array()},
  };
  for (const auto& value : d.servers) {
    nlohmann::json server = zr_json::ToJson(value, zr_json::Style::Display);
    // A Since that is a time is rewritten in the same %Y-%m-%dT%H:%M:%S%z form as started.
    if (const ZR_TAny* since = value.As<ZR_TDict>().Find("Since")) {
      if (const auto* time = since->DynamicCast<ZR_TTime>()) {
        server["Since"] = time->Format("%Y-%m-%dT%H:%M:%S%z").str();
      }
    }
    out["servers"].push_back(std::move(server));
  }
  std::printf("%s\n", out.dump(2, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
}

}  // namespace

int ShowStatus(const std::string& host, unsigned short port, int timeoutSeconds, bool json) {
  ZRM_TClient client;
  client.SetTimeOut(timeoutSeconds);
  client.Open(ZR_TString(host), port);
  Daemon d = Ask(client, port);
  json ? PrintJson(d) : PrintTable(d);
  // Always 0: every failure has already left this function as an exception.
  return 0;
}

}  // namespace varactl
