#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "runtime/ini_file.h"
#include "slotd/slot_mgr.h"
#include "slotd/slot_module.h"

class qvCTokenEvents;

// The daemon: owns the slot-monitor plug-ins, the token types of the
// enabled drivers and the slot manager, and starts and stops them in order.
class qvCSlotDaemon {
 public:
  // One token type a driver supports, as inserted tokens are matched.
  struct SLOTD_KNOWN_TOKENTYPE {
    uint8_t DriverId[16];
    uint32_t ulAtrLen;
    uint8_t Atr[SLOTMON_MAX_ATR_LEN];
    uint8_t AtrMask[SLOTMON_MAX_ATR_LEN];
    std::string strTspPath;
  };

  qvCSlotDaemon() = default;
  virtual ~qvCSlotDaemon();
  qvCSlotDaemon(const qvCSlotDaemon&) = delete;
  qvCSlotDaemon& operator=(const qvCSlotDaemon&) = delete;

  void SetForceRun() { m_bForceRun = true; }
  // Whether the instance lock of a server is there: a daemon runs, or an
  // earlier run left it (every run does). A start without force-run asks
  // this under the start lock, before it detaches, and refuses when it is.
  static bool FindsServerInstance();
  // The start-up sequence, run under the start lock (StartLock); false
  // (logged) at the first step that fails. With force-run the instance lock
  // and the slot mutexes an earlier run left are removed first, and each
  // driver removes the locks of its own that an earlier run left and no
  // process uses (qvCTsp::RemoveLeftoverLocks). Then the
  // plug-ins, the drivers, the slots (every receiver registered), one
  // monitor thread per plug-in, whose first look at the readers finds the
  // tokens present and marks them as being bound (waited for at most
  // kFirstLookWait each), then the IPC server: a client meets a daemon that
  // answers every request, or none, and lists every token present from its
  // first answer on. Last, the monitor threads bind the tokens their first
  // look found: no card holds up the start, and a request for a token being
  // bound waits for its binding.
  bool Initialize();
  static constexpr std::chrono::milliseconds kFirstLookWait{5000};
  // One monitor thread per plug-in.
  bool StartDaemonThreads();
  // The IPC server first (no new request arrives, the FIFO goes), then the
  // clients are told, then the monitor threads stop.
  bool StopDaemonThreads();
  // Tells the clients, destroys the slots, unloads the plug-ins.
  bool Finalize();
  // Removes the client FIFOs nobody reads any more, and the staging FIFOs
  // of this user's daemon FIFO ("qvipc_qvslotd~" and 16 hex digits) that no
  // start is making any more: a start killed while it made its FIFO leaves
  // one.
  void SweepStaleFifos();

  bool LoadSlotModules();
  bool InitSlotModules();
  bool EnumerateReaders();
  bool LoadTsps();
  bool LoadTsp(const std::string& strName);
  // Turns the changed readers of one plug-in into token events and hands
  // them to the slot manager. False when a change is left for the next
  // wake-up (or the module is missing).
  bool CheckSlots(qvCSlotModule* pModule);
  // The first half of CheckSlots: the token events of the changed readers,
  // added to *pFound (nothing reaches a card). False when a change is left
  // for the next look.
  bool LookAtReaders(qvCSlotModule* pModule, qvCTokenEvents* pFound);

  const std::vector<SLOTD_KNOWN_TOKENTYPE>& GetKnownTokenTypes() const { return m_KnownTokenTypes; }
  qvCSlotMgr& GetSlotMgr() { return m_SlotMgr; }

 private:
  // The library paths a configuration switches on; false (logged) when the
  // configuration is missing or not one section.
  static bool SwitchedOnLibraries(CIniFile* pConfig, const char* szMissing, const char* szBadFormat,
                                  bool bDefaultOn, std::vector<std::string>* pPaths);
  const SLOTD_KNOWN_TOKENTYPE* MatchTokenType(const qvCSlotModule& module,
                                              const SLOTMON_READER_STATE& reader) const;

  std::vector<SLOTD_KNOWN_TOKENTYPE> m_KnownTokenTypes;
  std::vector<std::unique_ptr<qvCSlotModule>> m_SlotModules;
  bool m_bForceRun = false;
  qvCSlotMgr m_SlotMgr;
};

// The one daemon of the process; monitor threads reach it here.
extern qvCSlotDaemon* g_pDaemon;
