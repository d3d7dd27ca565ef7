#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "daemon_protocol/slot_requests.h"
#include "library_interfaces/tsp_interface.h"
#include "runtime/wiped_buffer.h"
#include "slotd/slot_base.h"
#include "slotd/tsp_binding.h"

// One reader's slot: the receiver (id = slot id) that runs the token
// commands of the clients through the driver bound for the token in the
// reader, one at a time on its worker thread; the slot's information, which
// needs no card, it answers as the request arrives. It knows whether a token
// is present, which token data file is open, and keeps a bounded cache of
// public file contents shared by the clients.
class qvCSlot : public qv_SlotBase {
 public:
  // At most this many cache entries and bytes (one volume's worth).
  static constexpr size_t kCacheMaxEntries = 256;
  static constexpr size_t kCacheMaxBytes = 65807;
  // Largest file or cache read a client may ask for in one request.
  static constexpr uint32_t kMaxReadLength = 64 * 1024;
  // Largest modulus or exponent capacity of CMD_READ_KEY.
  static constexpr uint32_t kMaxKeyPartLength = 1024;

  qvCSlot(uint32_t ulSlotId, const std::string& strReaderName);
  ~qvCSlot() override;

  // Binds the driver for a newly inserted token (monitor thread) and ends
  // the slot's binding mark (BeginBinding); true when the token counts as
  // present afterwards. It does even when the driver could not be loaded or
  // the device opened (commands then fail in the binding), except when the
  // driver found the device gone already (TSPR_TOKEN_NOT_PRESENT): the slot
  // then stays empty, and its commands answer CMDR_TOKEN_NOT_PRESENT.
  bool LoadTsp(const std::string& strTspPath, const uint8_t* pExtra, uint32_t ulExtraLen);
  // Queues the unbinding of a removed token behind the requests already
  // queued; it runs on the worker and sends no reply.
  uint32_t QueueUnloadToken();
  // Waits until the token is unbound, or until `stopping` is set.
  void WaitTokenUnloaded(const std::atomic<bool>& stopping);
  // Stops the worker, ends the device connection, closes the driver.
  bool DestroySlot();

  bool IsTokenPresent() const { return m_bTokenPresent.load(std::memory_order_acquire); }
  // From the look that found a token come in to the end of its binding
  // (monitor thread): meanwhile the slot lists the token as present, and its
  // requests wait for the binding to end, as they would for a busy card. A
  // client that joins the daemon meanwhile must not take a slow binding for
  // a token taken out. LoadTsp ends the mark; EndBinding ends one whose
  // binding never came.
  void BeginBinding();
  void EndBinding();
  // Present, or being bound: what the slot list and the slot information
  // say. The mark is read first: a binding sets the token present before it
  // ends the mark.
  bool IsTokenListed() const { return m_bBinding.load(std::memory_order_acquire) || IsTokenPresent(); }
  const std::string& GetSlotName() const { return m_strReaderName; }
  const std::string& GetTspPath() const { return m_strTspPath; }

  // The reply code for a driver result.
  static uint32_t MapTspResult(TSP_RESULT rv);

 protected:
  void ProcessRequest() override;
  // CMD_GET_SLOT_INFO: the reader's name, the manufacturer, the flags (the
  // token listed counts as present) and fixed versions, none of which needs
  // the worker or the card.
  bool AnswerAtOnce(const IPC_PACKET_HEADER& request) override;

 private:
  void SetTokenPresent(bool bPresent);
  // Worker: waits while the token is being bound, or until the worker stops.
  void WaitForBinding();
  // 0 when a token is present; else stores CMDR_TOKEN_NOT_PRESENT.
  uint32_t IsCardPresent();
  // A driver result mapped and stored as the reply code.
  uint32_t Reply(TSP_RESULT rv) { return SetResult(MapTspResult(rv)); }
  // The same for the token lock and unlock, whose success carries the
  // binding's change stamp (TOKEN_STATE_STAMP).
  uint32_t ReplyWithChangeStamp(TSP_RESULT rv);
  // Counts the current request against the data files it may change and
  // drops every cache entry of them, and against the token state it may
  // change (TokenStateTouchedBy). The cache holds committed content only:
  // a changing command may touch any file of a data file (an entry, a
  // cluster, the table), and one that fails may still have reached the card.
  void NoteChange();
  // The token state's counts of the binding now: each binding's start at 0
  // (worker only).
  TOKEN_STATE_COUNTS& StateCountsOfBinding();
  // Runs a driver entry that decides its output size: once with a null
  // buffer, then with a buffer of that size; stores the reply.
  uint32_t TwoCall(const std::function<TSP_RESULT(uint8_t*, uint32_t*)>& entry, bool bStopAtZero);

  // The fixed head of the current request; false when the request is shorter.
  template <typename Head>
  bool ReadHead(Head* pHead) const {
    if (m_ulCurPayloadLen < sizeof(Head)) return false;
    std::memcpy(pHead, m_pCurPayload, sizeof(Head));
    return true;
  }

  void UnloadTsp();
  void ClearCache();
  // Drops every cache entry of one data file.
  void DropCachedFiles(uint8_t ucFileIndex);

  uint32_t cmdLockToken();
  uint32_t cmdUnlockToken();
  uint32_t cmdGetProperty();
  uint32_t cmdSetProperty();
  uint32_t cmdGetVersion();
  uint32_t cmdInitTokenPri();
  uint32_t cmdVerifyPin();
  uint32_t cmdChangePin();
  uint32_t cmdInitPin();
  uint32_t cmdChangeToPKIApp();
  uint32_t cmdOpenFile();
  uint32_t cmdReadBinary();
  uint32_t cmdWriteBinary();
  // CMD_DIRECT_COMMAND and CMD_EXTRA_COMMAND: the request's bytes to the
  // driver entry, its answer back.
  using PassThroughEntry =
      std::function<TSP_RESULT(uint32_t ulCode, const uint8_t* pIn, uint32_t ulInLen, uint8_t* pOut,
                               uint32_t* pulOutLen)>;
  uint32_t cmdPassThrough(const char* szCommandName, const PassThroughEntry& entry);
  uint32_t cmdReadCache();
  uint32_t cmdWriteCache();
  uint32_t cmdGenKeyPair();
  uint32_t cmdWriteKey();
  uint32_t WritePublicKey(uint32_t ulKeyIndex);
  uint32_t WritePrivateKey(uint32_t ulKeyIndex);
  uint32_t cmdReadKey();
  uint32_t cmdKeyOperation(TSP_RESULT (qvCTsp::*operation)(uint32_t, uint32_t, const uint8_t*,
                                                            uint32_t, uint8_t*, uint32_t*));
  uint32_t cmdVerify();
  uint32_t cmdGenRandom();

  const std::string m_strReaderName;
  std::string m_strTspPath;
  std::atomic<bool> m_bTokenPresent{false};
  std::atomic<bool> m_bBinding{false};
  std::mutex m_PresenceMutex;  // with m_PresenceCond: wakes a wait for the (un)binding
  std::condition_variable m_PresenceCond;
  // Keyed by (data file index, file id).
  std::map<std::pair<uint8_t, uint32_t>, WipedBuffer> m_FileCache;
  size_t m_ulCacheBytes = 0;
  qvCTsp m_Tsp;
  uint8_t m_ucOpenFileIndex = 0;
  // The change stamp: the generation of the token's binding (set by the
  // thread that binds, before the token counts as present) and the changing
  // commands run on the public and the private data file (worker only).
  std::atomic<uint64_t> m_ullBindingGeneration{0};
  std::array<uint32_t, 2> m_ulFileChanges{};
  // The commands run in the binding of m_ullStateGeneration that may have
  // changed the label, a PIN's state or value, or a key slot's key (worker
  // only).
  TOKEN_STATE_COUNTS m_StateChanges{};
  uint64_t m_ullStateGeneration = 0;
};
