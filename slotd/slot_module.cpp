/*
 * Loads one slot-monitor plug-in with dlopen, binds its function table through dllGetInfo and runs
 * one monitor thread for it. Initialize must succeed before EnumReaders, which fills the reader
 * names and the reader state array that each WaitForChange updates in place. The thread first runs
 * FirstLook: up to kFirstLooks zero-time waits, each handed to the daemon's LookAtReaders. It then
 * sets m_bFirstLookDone and blocks until AllowBinding or a stop, binds the tokens found, and loops
 * on waits with no time-out that go to CheckSlots. StopDaemonThread clears m_bRunning, wakes that
 * block, then cancels and joins the thread; the destructor calls it before it finalises and
 * unloads the plug-in.
 */
#include "slotd/slot_module.h"

#include <dlfcn.h>
#include <pthread.h>
#include <unistd.h>

#include <cstring>
#include <exception>

#include "runtime/msg_log.h"
#include "slotd/env_op.h"
#include "slotd/slot_daemon.h"
#include "slotd/token_events.h"

namespace {
const char kTag[] = "SLOTD";
const char kLoaderTag[] = "QVTSP";
// Pause after a wait that could not be handled, so that a plug-in that keeps
// reporting the same change does not spin the thread.
constexpr useconds_t kRetryPauseMicros = 200 * 1000;
}  // namespace

qvCSlotModule::qvCSlotModule(const std::string& strLibraryPath) : m_strLibraryPath(strLibraryPath) {}

// Stopping the thread first means no plug-in call runs after pfnFini or dlclose. pfnFini is called
// only when pfnInit succeeded.
qvCSlotModule::~qvCSlotModule() {
  StopDaemonThread();
  if (m_hLibrary != nullptr) {
    if (m_bInitialized) m_Funcs.pfnFini(0);
    dlclose(m_hLibrary);
  }
}

bool qvCSlotModule::Initialize() {
  // Both failure branches leave m_hLibrary null, so the single check below handles an empty path
  // and a failed dlopen alike.
  if (m_strLibraryPath.empty()) {
    MsgLogError(kTag, "one of slotmon library name is empty!");
  } else if ((m_hLibrary = dlopen(m_strLibraryPath.c_str(), RTLD_NOW)) == nullptr) {
    MsgLogError(kLoaderTag, "dlopen() failed. [%s]", dlerror());
  }
  if (m_hLibrary == nullptr) {
    MsgLogError(kTag, "qvCSlotModule::Initialize() failed when load the monitor module. [%s]!",
                m_strLibraryPath.c_str());
    return false;
  }
  auto getInfo = reinterpret_cast<SLOTMON_GET_INFO_FN>(dlsym(m_hLibrary, "dllGetInfo"));
  auto setEnvRoot = reinterpret_cast<SLOTMON_SET_ENV_ROOT_FN>(dlsym(m_hLibrary, "TSPSetEnvRoot"));
  SLOTMON_INFO* info = nullptr;
  bool bound = false;
  // All six entries must be non-null, or bound stays false and nothing is copied from the table.
  if (getInfo != nullptr && getInfo(&info) == SLOTMON_OK && info != nullptr && info->pFuncs != nullptr) {
    const SLOTMON_FUNCS& f = *info->pFuncs;
    bound = f.pfnInit && f.pfnFini && f.pfnListReaders && f.pfnGetExtraData && f.pfnWaitForChange &&
            f.pfnCancel;
    if (bound) {
      m_Funcs = f;
      // strnlen bounds the name by its field, so a name with no terminating zero is cut at the
      // field size.
      m_strModuleName.assign(info->szModuleName, strnlen(info->szModuleName, sizeof info->szModuleName));
      std::memcpy(m_ModuleId, info->ModuleId, sizeof m_ModuleId);
    }
  }
  if (!bound) {
    // dlerror may be null when every dlsym succeeded but the table was rejected, hence the
    // empty-string fallback.
    const char* error = dlerror();
    MsgLogError(kLoaderTag, "[%s] dlsym() failed or slotmon is invalid. [%s]", m_strLibraryPath.c_str(),
                error != nullptr ? error : "");
    dlclose(m_hLibrary);
    m_hLibrary = nullptr;
    MsgLogError(kTag, "qvCSlotModule::Initialize() failed when get funcs from monitor module. [%s]!",
                m_strLibraryPath.c_str());
    return false;
  }
  if (setEnvRoot != nullptr) setEnvRoot(CqvEnvOp::GetInstance()->GetEnvRoot());
  // When pfnInit fails the library stays loaded with m_bInitialized false, so the destructor
  // unloads it without calling pfnFini.
  if (m_Funcs.pfnInit(0) != SLOTMON_OK) {
    MsgLogError(kTag, "qvCSlotModule::Initialize() failed when init the monitor module. [%s]!",
                m_strLibraryPath.c_str());
    return false;
  }
  m_bInitialized = true;
  return true;
}

bool qvCSlotModule::EnumReaders() {
  m_ReaderList.clear();
  m_ReaderSlots.clear();
  m_ulReaderCount = 0;
  uint32_t ulLen = 0;
  // The first call, with no buffer, only asks for the length.
  if (m_Funcs.pfnListReaders(nullptr, &ulLen) != SLOTMON_OK) return false;
  // Two zero bytes past what the plug-in fills end the walk even when the
  // plug-in leaves out the final empty name.
  m_ReaderList.assign(size_t{ulLen} + 2, '\0');
  if (m_Funcs.pfnListReaders(m_ReaderList.data(), &ulLen) != SLOTMON_OK) {
    m_ReaderList.clear();
    return false;
  }
  // Names are separated by single zero bytes and the walk stops at an empty name. Example: "KX
  // A\0B\0\0" gives ulLen 8, buffer 10, end 8; "KX A" at 0 is kept, "B" at 5 lacks the prefix, and
  // the zero at 7 ends the walk.
  const size_t end = m_ReaderList.size() - 2;
  for (size_t pos = 0; pos < end && m_ReaderList[pos] != '\0' && m_ulReaderCount < SLOTMON_MAX_READERS;) {
    const char* name = &m_ReaderList[pos];
    const size_t length = strnlen(name, m_ReaderList.size() - pos);
    // A duplicate name fails the emplace and gets no second record. szReader points into
    // m_ReaderList, which is cleared together with the records.
    if (std::strncmp(name, SLOTMON_READER_PREFIX, std::strlen(SLOTMON_READER_PREFIX)) == 0 &&
        m_ReaderSlots.emplace(name, 0).second) {
      SLOTMON_READER_STATE& state = m_ReaderStates[m_ulReaderCount++];
      state.szReader = name;
      state.ulCurrentState = SLOTMON_STATE_EMPTY;
      state.ulEventState = SLOTMON_STATE_EMPTY;
    }
    pos += length + 1;
  }
  return true;
}

std::vector<std::string> qvCSlotModule::GetReaderNames() const {
  std::vector<std::string> names;
  for (uint32_t i = 0; i < m_ulReaderCount; ++i) names.emplace_back(m_ReaderStates[i].szReader);
  return names;
}

bool qvCSlotModule::GetExtraData(const char* szReaderName, std::vector<uint8_t>* pData) {
  if (szReaderName == nullptr || *szReaderName == '\0') return false;
  uint32_t ulLen = 0;
  if (m_Funcs.pfnGetExtraData(szReaderName, nullptr, &ulLen) != SLOTMON_OK) return false;
  // One spare byte; ulGot passes the full capacity in, and the result is trimmed to the size
  // reported, never past the buffer.
  std::vector<uint8_t> data(size_t{ulLen} + 1, 0);
  uint32_t ulGot = ulLen + 1;
  if (m_Funcs.pfnGetExtraData(szReaderName, data.data(), &ulGot) != SLOTMON_OK) return false;
  data.resize(std::min<size_t>(ulGot, data.size()));
  *pData = std::move(data);
  return true;
}

bool qvCSlotModule::WaitForChange(uint32_t ulTimeout, SLOTMON_READER_STATE* pStates, uint32_t ulCount) {
  return m_Funcs.pfnWaitForChange(ulTimeout, pStates, ulCount) == SLOTMON_OK;
}

bool qvCSlotModule::SetSlotId(const std::string& strReaderName, uint32_t ulSlotId) {
  const auto it = m_ReaderSlots.find(strReaderName);
  if (it == m_ReaderSlots.end()) return false;
  it->second = ulSlotId;
  return true;
}

uint32_t qvCSlotModule::GetSlotId(const std::string& strReaderName) const {
  const auto it = m_ReaderSlots.find(strReaderName);
  return it == m_ReaderSlots.end() ? 0 : it->second;
}

bool qvCSlotModule::IsModuleId(const uint8_t* pId, uint32_t ulLen) const {
  return pId != nullptr && ulLen == SLOTMON_MODULE_ID_LEN && std::memcmp(pId, m_ModuleId, ulLen) == 0;
}

bool qvCSlotModule::StartDaemonThread() {
  // Set before Create so the new thread's loop sees it true; reset if the thread cannot be made.
  m_bRunning = true;
  if (m_MonitorThread.Create(_DaemonThreadFunc, this) != 0) {
    m_bRunning = false;
    MsgLogError(kTag, "Can not create the daemon thread.");
    return false;
  }
  return true;
}

bool qvCSlotModule::StopDaemonThread() {
  m_bRunning = false;
  {
    // A first look waiting for AllowBinding sees the stop.
    std::lock_guard<std::mutex> lock(m_FirstLookMutex);
  }
  m_FirstLookCond.notify_all();
  if (m_MonitorThread.IsRunning()) {
    // The plug-in makes its pending (or next) wait return; one that cannot
    // is cancelled in its wait.
    if (m_Funcs.pfnCancel(0) != SLOTMON_OK) m_MonitorThread.Cancel();
    m_MonitorThread.Join();
  }
  return true;
}

void* qvCSlotModule::_DaemonThreadFunc(void* pArg) {
  auto* module = static_cast<qvCSlotModule*>(pArg);
  if (module == nullptr) {
    MsgLogError(kTag, "qvCSlotModule::_DaemonThreadFunc() got bad parameter.");
    return nullptr;
  }
  // Thread cancellation unwinds through here untouched: only exceptions of
  // the program are caught.
  try {
    module->MonitorLoop();
  } catch (const std::exception&) {
    MsgLogError(kTag, "qvCSlotModule::_DaemonThreadFunc exception");
  }
  return nullptr;
}

// The predicate also covers a done flag set before this wait begins; false means the bound ran out
// first.
bool qvCSlotModule::WaitFirstLook(std::chrono::milliseconds bound) {
  std::unique_lock<std::mutex> lock(m_FirstLookMutex);
  return m_FirstLookCond.wait_for(lock, bound, [this] { return m_bFirstLookDone; });
}

void qvCSlotModule::AllowBinding() {
  {
    std::lock_guard<std::mutex> lock(m_FirstLookMutex);
    m_bBindingAllowed = true;
  }
  m_FirstLookCond.notify_all();
}

void qvCSlotModule::FirstLook() {
  // Set before the monitor threads start, and cleared only once they have
  // been stopped.
  qvCSlotDaemon* daemon = g_pDaemon;
  qvCTokenEvents found(&daemon->GetSlotMgr());
  // Stops after kFirstLooks looks, on a stop, with no readers, when a zero wait reports no change,
  // or when LookAtReaders returns true.
  for (int look = 0; look < kFirstLooks && m_bRunning && m_ulReaderCount != 0; ++look) {
    // A wait of no time: true when the readers differ from what was handled.
    if (!WaitForChange(0, m_ReaderStates, m_ulReaderCount) || !m_bRunning) break;
    if (daemon->LookAtReaders(this, &found)) break;
  }
  {
    // A stop wakes this wait before it may cancel the thread, which must
    // never unwind through the wait.
    int cancelState = PTHREAD_CANCEL_ENABLE;
    // Restored after the wait.
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &cancelState);
    std::unique_lock<std::mutex> lock(m_FirstLookMutex);
    m_bFirstLookDone = true;
    m_FirstLookCond.notify_all();
    m_FirstLookCond.wait(lock, [this] { return m_bBindingAllowed || !m_bRunning; });
    lock.unlock();
    pthread_setcancelstate(cancelState, nullptr);
  }
  // After a stop the tokens found stay unbound.
  if (m_bRunning) found.HandleAll();
}

void qvCSlotModule::MonitorLoop() {
  FirstLook();
  // With no readers the thread ends after its first look.
  if (m_ulReaderCount == 0) return;
  while (m_bRunning) {
    // A failed wait is simply retried while running.
    if (!WaitForChange(SLOTMON_INFINITE, m_ReaderStates, m_ulReaderCount)) continue;
    if (!m_bRunning || g_pDaemon == nullptr) break;
    // A change CheckSlots could not handle costs a pause of kRetryPauseMicros (200 ms).
    if (!g_pDaemon->CheckSlots(this)) usleep(kRetryPauseMicros);
  }
}
