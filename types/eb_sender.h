// EB_TSender: sends events to the event broker of a host, the server registered there as
// "EventBroker", found through that host's daemon. An event is a name and a dict of
// fields, delivered as the call "Broadcast" with "P1" the name and "P2" the fields.
#pragma once

#include "types/zr_types.h"

class EB_TSender;

/// One event being built; Send() delivers it.
class EB_TEvent {
 public:
  /// Adds (or replaces) a field.
  EB_TEvent& operator()(const std::string& key, const ZR_TAny& value) {
    fields_.Set(key, value);
    return *this;
  }
  /// Delivers the event; throws what locating or calling the broker throws.
  void Send() const;

  const ZR_TString& Name() const { return name_; }
  const ZR_TDict& Fields() const { return fields_; }

 private:
  friend class EB_TSender;
  EB_TEvent(const EB_TSender& sender, const ZR_TString& name) : sender_(sender), name_(name) {}

  const EB_TSender& sender_;
  ZR_TString name_;
  ZR_TDict fields_;
};

class EB_TSender {
 public:
  /// Events go to the broker of `host`, located through its daemon on `daemonPort`
  /// (0: the default daemon port).
  explicit EB_TSender(const ZR_TString& host, unsigned short daemonPort = 0)
      : host_(host), daemon_port_(daemonPort) {}

  EB_TEvent Broadcast(const ZR_TString& eventName) const { return EB_TEvent(*this, eventName); }

  const ZR_TString& Host() const { return host_; }
  unsigned short DaemonPort() const { return daemon_port_; }

 private:
  ZR_TString host_;
  unsigned short daemon_port_;
};
