#include "slotd/slot_daemon.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstring>

#include "daemon_protocol/ipc_names.h"
#include "daemon_protocol/ipc_results.h"
#include "runtime/env_override.h"
#include "runtime/msg_log.h"
#include "slotd/env_op.h"
#include "slotd/ipc_server.h"

qvCSlotDaemon* g_pDaemon = nullptr;

namespace {
const char kTag[] = "SLOTD";

// Whether name is prefix followed by exactly `digits` hex digits of the
// given case.
bool IsPrefixAndHex(const char* name, const std::string& prefix, size_t digits, char firstLetter) {
  if (std::strncmp(name, prefix.c_str(), prefix.size()) != 0 || std::strlen(name) != prefix.size() + digits)
    return false;
  for (const char* p = name + prefix.size(); *p != '\0'; ++p)
    if (!std::isdigit(static_cast<unsigned char>(*p)) && !(*p >= firstLetter && *p <= firstLetter + 5)) return false;
  return true;
}

// A client FIFO name: "qvipc_" and exactly eight upper-case hex digits.
bool IsClientFifoName(const char* name) { return IsPrefixAndHex(name, IPC_NAME_PREFIX, 8, 'A'); }

// A staging name of the daemon FIFO (CIpcChannel::CreateFresh): its name,
// "~" and exactly sixteen lower-case hex digits.
bool IsStagingFifoName(const char* name) {
  return IsPrefixAndHex(name, IpcServerFifoName(IPC_SERVER_NAME) + "~", 16, 'a');
}
}  // namespace

qvCSlotDaemon::~qvCSlotDaemon() {
  StopDaemonThreads();
  Finalize();
}

bool qvCSlotDaemon::FindsServerInstance() {
  IpcServer* server = IpcServer::GetInstance();
  server->SetName(IPC_SERVER_NAME);
  return server->IsInstanceLocked();
}

bool qvCSlotDaemon::Initialize() {
  SweepStaleFifos();
  IpcServer* server = IpcServer::GetInstance();
  server->SetName(IPC_SERVER_NAME);
  if (m_bForceRun) IpcServer::RemoveInstanceLock(IPC_SERVER_NAME);
  if (!LoadSlotModules()) {
    MsgLogError(kTag, "Failed to Load Slot Modules!");
    return false;
  }
  if (!InitSlotModules()) {
    MsgLogError(kTag, "Failed to Initialize Slot Modules!");
    return false;
  }
  if (!LoadTsps()) {
    MsgLogError(kTag, "Failed to load TSPs!");
    return false;
  }
  EnumerateReaders();
  if (m_bForceRun) m_SlotMgr.RemoveStaleSlotMutexes(m_SlotModules);
  if (!m_SlotMgr.CreateSlots(m_SlotModules)) {
    MsgLogError(kTag, "Failed to initialize slot manager!");
    return false;
  }
  if (m_bForceRun) m_SlotMgr.RemoveSlotMutex();
  if (m_SlotMgr.StartProcessThread() != IPC_OK) {
    MsgLogError(kTag, "Failed to start slot manager's thread!");
    return false;
  }
  StartDaemonThreads();
  for (const auto& module : m_SlotModules) {
    if (!module->WaitFirstLook(kFirstLookWait))
      MsgLogError(kTag, "%s has not looked at its readers yet; serving without.", module->GetModuleName().c_str());
  }
  // From here on every request meets its receiver and the tokens present,
  // bound or being bound.
  if (server->Start() != IPC_OK) {
    MsgLogError(kTag, "Failed to start ipc server!");
    return false;
  }
  for (const auto& module : m_SlotModules) module->AllowBinding();
  return true;
}

bool qvCSlotDaemon::StartDaemonThreads() {
  for (const auto& module : m_SlotModules) {
    if (!module->StartDaemonThread()) MsgLogError(kTag, "one of the daemon thread can not be created.");
  }
  return true;
}

bool qvCSlotDaemon::StopDaemonThreads() {
  // A removal that waits for its slot gives up once the daemon stops.
  m_SlotMgr.SetStopping();
  // The IPC server first, which never waits for a token: no request arrives
  // any more and the FIFO goes, and the clients hear of the end before any
  // wait for a monitor thread inside a driver call.
  IpcServer::GetInstance()->Stop();
  m_SlotMgr.TellClientsStopping();
  for (const auto& module : m_SlotModules) module->StopDaemonThread();
  return true;
}

bool qvCSlotDaemon::Finalize() {
  SweepStaleFifos();
  // The IPC server is stopped first, so no packet reaches a slot that goes.
  IpcServer::GetInstance()->Stop();
  m_SlotMgr.Finalize();
  m_SlotModules.clear();
  return true;
}

void qvCSlotDaemon::SweepStaleFifos() {
  const std::string directory = our_test_namespace::IpcDirectory();
  const int dirFd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd < 0) return;
  const int listFd = dup(dirFd);
  DIR* dir = listFd >= 0 ? fdopendir(listFd) : nullptr;
  if (dir == nullptr) {
    if (listFd >= 0) close(listFd);
    close(dirFd);
    return;
  }
  while (const dirent* entry = readdir(dir)) {
    // Only client FIFOs and staging FIFOs of this user, looked at without
    // following links; a FIFO that no process reads any more is removed. A
    // daemon making its FIFO reads the staging FIFO from its creation on.
    const bool bStaging = IsStagingFifoName(entry->d_name);
    if (!bStaging && !IsClientFifoName(entry->d_name)) continue;
    struct stat st;
    if (fstatat(dirFd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISFIFO(st.st_mode)) continue;
    if (bStaging && st.st_uid != geteuid()) continue;
    const int fd = openat(dirFd, entry->d_name, O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
      close(fd);
    } else if (errno == ENXIO) {
      unlinkat(dirFd, entry->d_name, 0);
    }
  }
  closedir(dir);
  close(dirFd);
}

bool qvCSlotDaemon::SwitchedOnLibraries(CIniFile* pConfig, const char* szMissing,
                                        const char* szBadFormat, bool bDefaultOn,
                                        std::vector<std::string>* pPaths) {
  if (pConfig == nullptr) {
    MsgLogError(kTag, "%s", szMissing);
    return false;
  }
  if (pConfig->GetSectionCount() != 1) {
    MsgLogError(kTag, "%s", szBadFormat);
    return false;
  }
  const std::string section = pConfig->SectionName(0);
  if (section.empty()) return false;
  pPaths->clear();
  for (int i = 0; i < pConfig->ValueCount(0); ++i) {
    const std::string path = pConfig->ValueName(0, i);
    if (!path.empty() && pConfig->GetValueBool(section, path, bDefaultOn)) pPaths->push_back(path);
  }
  return true;
}

bool qvCSlotDaemon::LoadSlotModules() {
  std::vector<std::string> paths;
  if (!SwitchedOnLibraries(CqvEnvOp::GetInstance()->GetSlotMonitorConfig(),
                           "Can not load all the slot monitor module",
                           "The format of generated Slot Monitor Configuration file is wrong!",
                           /*bDefaultOn=*/false, &paths))
    return false;
  m_SlotModules.clear();
  for (const std::string& path : paths) m_SlotModules.push_back(std::make_unique<qvCSlotModule>(path));
  return true;
}

bool qvCSlotDaemon::InitSlotModules() {
  for (auto it = m_SlotModules.begin(); it != m_SlotModules.end();) {
    if ((*it)->Initialize()) {
      ++it;
      continue;
    }
    MsgLogError(kTag, "%s(%s) could not be initialized!", (*it)->GetLibraryPath().c_str(),
                (*it)->GetModuleName().c_str());
    MsgLogError(kTag, "If it is a smart card module, perhaps the reason is that the pcsc daemon is not running!");
    it = m_SlotModules.erase(it);
  }
  return !m_SlotModules.empty();
}

bool qvCSlotDaemon::EnumerateReaders() {
  for (const auto& module : m_SlotModules) module->EnumReaders();
  return true;
}
