#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "library_interfaces/slotmon_interface.h"
#include "runtime/thread.h"

// The host of one slot-monitor plug-in: loads it, binds its six entries,
// initialises it, lists its readers (each becomes a slot) and fetches the
// device id of an inserted token. One monitor thread per plug-in blocks in
// the plug-in's wait for a change and lets the daemon look at its readers.
// Its first look waits for nothing: the readers as they are now, looked at
// again at once while a change is left for later (kFirstLooks times at
// most), so that the daemon lists the tokens present from its first answer
// on. The thread binds them once the daemon serves (AllowBinding).
class qvCSlotModule {
 public:
  explicit qvCSlotModule(const std::string& strLibraryPath);
  // Finalises an initialised plug-in and unloads it; the monitor thread must
  // have been stopped.
  virtual ~qvCSlotModule();
  qvCSlotModule(const qvCSlotModule&) = delete;
  qvCSlotModule& operator=(const qvCSlotModule&) = delete;

  bool Initialize();
  // Takes at most 16 readers whose names start with "KX ".
  bool EnumReaders();
  // The extra data the plug-in reports for a reader, in a new buffer.
  bool GetExtraData(const char* szReaderName, std::vector<uint8_t>* pData);
  bool WaitForChange(uint32_t ulTimeout, SLOTMON_READER_STATE* pStates, uint32_t ulCount);

  // The slot of a listed reader, set while the slots are created; false for an
  // unknown name. GetSlotId gives 0 for an unknown name.
  bool SetSlotId(const std::string& strReaderName, uint32_t ulSlotId);
  uint32_t GetSlotId(const std::string& strReaderName) const;
  bool IsModuleId(const uint8_t* pId, uint32_t ulLen) const;

  const std::string& GetLibraryPath() const { return m_strLibraryPath; }
  const std::string& GetModuleName() const { return m_strModuleName; }
  uint32_t GetReaderCount() const { return m_ulReaderCount; }
  SLOTMON_READER_STATE* GetReaderStates() { return m_ReaderStates; }
  // Reader names in list order.
  std::vector<std::string> GetReaderNames() const;

  // The monitor thread: waits for changes and hands them to the daemon.
  bool StartDaemonThread();
  // Waits until the monitor thread's first look at the readers has found
  // the tokens present and marked them as being bound (true), at most
  // `bound` (a plug-in may not honour the wait's time-out).
  bool WaitFirstLook(std::chrono::milliseconds bound);
  static constexpr int kFirstLooks = 4;
  // The daemon serves: the monitor thread binds the tokens its first look
  // found, then waits for changes.
  void AllowBinding();
  // Also ends a monitor thread still waiting for AllowBinding; the tokens it
  // found stay unbound.
  bool StopDaemonThread();
  bool IsThreadRunning() const { return m_bRunning; }

 private:
  static void* _DaemonThreadFunc(void* pArg);
  void MonitorLoop();
  void FirstLook();

  std::string m_strLibraryPath;
  std::string m_strModuleName;
  uint8_t m_ModuleId[SLOTMON_MODULE_ID_LEN] = {};
  bool m_bInitialized = false;
  void* m_hLibrary = nullptr;
  SLOTMON_FUNCS m_Funcs = {};
  std::vector<char> m_ReaderList;  // the names, pointed to by the reader records
  SLOTMON_READER_STATE m_ReaderStates[SLOTMON_MAX_READERS] = {};
  uint32_t m_ulReaderCount = 0;
  std::map<std::string, uint32_t> m_ReaderSlots;
  qvCThread m_MonitorThread;
  std::atomic<bool> m_bRunning{false};
  std::mutex m_FirstLookMutex;  // with m_FirstLookCond: the first look is done, binding is allowed
  std::condition_variable m_FirstLookCond;
  bool m_bFirstLookDone = false;
  bool m_bBindingAllowed = false;
};
