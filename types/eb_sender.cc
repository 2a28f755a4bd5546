/*
 * Delivers one event by connecting a fresh client to the host's broker and calling Broadcast.
 */
#include "types/eb_sender.h"

#include "types/zrm_client.h"

void EB_TEvent::Send() const {
  ZRM_TClient broker;
  broker.SetTimeOut(30);
  broker.Connect(sender_.Host(), ZR_TString("EventBroker"), sender_.DaemonPort(), WaitIfStarting);
  broker.RPC("Broadcast", name_, fields_);
}
