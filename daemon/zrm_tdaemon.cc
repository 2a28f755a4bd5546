// Construction, destruction and the small state operations of the daemon object.
#include "daemon/zrm_tdaemon.h"

#include <unistd.h>

#include <boost/thread/thread.hpp>

#include "platform/process.h"
#include "platform/system_info.h"

ZRM_TDaemon::ZRM_TDaemon(const ZR_TString& serviceName) : ZRM_TServer(DaemonPort(), true) {
  OsVersion_ = ZR_TString(platform::OsVersionText());
  SetMaxThreads(4294967295u);
  DBG_Type(ZR_TString::Format("Running on %s (Linux %s 64-bit)", HostName().c_str(),
                              OsVersion_.c_str()));
  if (!serviceName.Empty()) Name_ = serviceName;
  IsConfiguringPhase();  // read once, now
  platform::SetPriorityClass(0, platform::PriorityClass::High);
  Job_.SetEndHandler([this](int pid, platform::ProcessEnd end) { OnProcessEnded(pid, end); });
}

ZRM_TDaemon::~ZRM_TDaemon() {
  // The runtime's threads call into this object: they end before its members go.
  Shutdown();
}

void ZRM_TDaemon::DBG_Type(const char* text) {
  if (text == nullptr) return;
  char prefix[200];
  ZR_TString time = ZR_TTime().Format("%d %b %H:%M:%S");
  int n = std::snprintf(prefix, sizeof prefix, "%s %s - ", TypeName().c_str(), time.c_str());
  if (n < 0) return;
  size_t length = std::min(static_cast<size_t>(n), sizeof prefix - 1);
  // Three writes, results not checked: a line that cannot be written is lost, never fatal.
  ssize_t ignored = write(STDOUT_FILENO, prefix, length);
  ignored = write(STDOUT_FILENO, text, std::strlen(text));
  ignored = write(STDOUT_FILENO, "\n", 1);
  (void)ignored;
}

void ZRM_TDaemon::Unnamed() {}

const ZR_TString& ZRM_TDaemon::TypeName() const {
  static const ZR_TString* const name = new ZR_TString("VARA");
  return *name;
}

void ZRM_TDaemon::SetNrCPU(unsigned short count) { ProcessorCount = count; }

unsigned short ZRM_TDaemon::GetNrCPU() const {
  // The online count is read once: finding it means reading sysfs, too slow for a call that
  // monitoring tools make at high rates on the daemon's event loop.
  static const unsigned short online =
      static_cast<unsigned short>(boost::thread::hardware_concurrency());
  unsigned short count = ProcessorCount;
  return count != 0 ? count : online;
}

void ZRM_TDaemon::SetProgramDirectory(const ZR_TString& directory) {
  ZR_TLockGuard lock(DaemonLock);
  ProgramDirectory = directory;
}

bool ZRM_TDaemon::IsReady() {
  ZR_TLockGuard lock(DaemonLock);
  return Ready;
}

void ZRM_TDaemon::SetReady(bool ready) {
  ZR_TLockGuard lock(DaemonLock);
  Ready = ready;
}

const ZR_TString& ZRM_TDaemon::HostName() {
  static const ZR_TString* const name = new ZR_TString(ZR_TSocket::HostName(false));
  return *name;
}
