/*
 * Binds a token driver library to one reader slot and runs client requests against it. LoadTsp
 * loads and initializes the library, gives the binding a fresh generation and marks the token
 * present, with BeginBinding/EndBinding bracketing that work under m_PresenceMutex. ProcessRequest
 * first waits out any binding in progress, notes what the command may change, then dispatches it.
 * Per-binding state counts reset lazily when the generation changes, and successful results can
 * carry a stamp built from the generation and change counters. An unload arrives as an internal
 * request and ends with the token marked absent, which wakes WaitTokenUnloaded.
 */
#include "slotd/slot.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "daemon_protocol/ipc_codes.h"
#include "daemon_protocol/slot_info.h"
#include "daemon_protocol/slot_requests.h"
#include "daemon_protocol/token_state_touch.h"
#include "runtime/msg_log.h"

namespace {
const char kTag[] = "IPC_SERVER";
const char kSlotdTag[] = "SLOTD";

// How often a wait for the binding or the unbinding looks at the stop flag.
constexpr std::chrono::milliseconds kUnloadPoll{20};

// Each token binding gets a generation of its own, never 0. The first comes
// from the realtime clock, so that a restarted daemon does not give out the
// generations of its last run again.
uint64_t NextBindingGeneration() {
  // Seeded once from realtime nanoseconds; the atomic increment gives concurrent callers distinct
  // values.
  static std::atomic<uint64_t> last{static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count())};
  uint64_t generation = ++last;
  while (generation == 0) generation = ++last;
  return generation;
}

// Bits of the flags field in the slot-info answer built by AnswerAtOnce.
constexpr uint32_t CKF_TOKEN_PRESENT = 0x1;
constexpr uint32_t CKF_REMOVABLE_DEVICE = 0x2;
constexpr uint32_t CKF_HW_SLOT = 0x4;
// Padded with spaces to fill the 32-byte field exactly, and copied without a terminator.
const char kManufacturer[] = "Kestrix Technologies Co., Ltd.  ";
static_assert(sizeof kManufacturer - 1 == 32, "the manufacturer id fills 32 bytes");
}  // namespace

qvCSlot::qvCSlot(uint32_t ulSlotId, const std::string& strReaderName)
    : qv_SlotBase(ulSlotId), m_strReaderName(strReaderName) {}

qvCSlot::~qvCSlot() { DestroySlot(); }

void qvCSlot::SetTokenPresent(bool bPresent) {
  {
    std::lock_guard<std::mutex> lock(m_PresenceMutex);
    // The store happens under the mutex that waiters check under, so a waiter cannot miss the
    // change between its test and its wait.
    m_bTokenPresent.store(bPresent, std::memory_order_release);
  }
  m_PresenceCond.notify_all();
}

bool qvCSlot::LoadTsp(const std::string& strTspPath, const uint8_t* pExtra, uint32_t ulExtraLen) {
  // An empty path, a failed load, or an initialize error other than token-not-present is only
  // logged; the binding still completes with a new generation and the token present.
  if (strTspPath.empty()) {
    MsgLogError(kSlotdTag, "ERR: strTspFileName is NULL.");
  } else {
    // A slot binds one library at a time.
    if (m_strTspPath != strTspPath) m_Tsp.Unload();
    m_strTspPath = strTspPath;
    if (!m_Tsp.Load(strTspPath)) {
      MsgLogError(kSlotdTag, "Can not load tsp lib [%s].", strTspPath.c_str());
    } else if (const TSP_RESULT rv = m_Tsp.Initialize(m_strReaderName.c_str(), pExtra, ulExtraLen); rv != TSPR_OK) {
      MsgLogError(kSlotdTag, "Can not initialize tsp lib [%s].", strTspPath.c_str());
      // Only here does a binding end without marking the token present or changing the generation.
      if (rv == TSPR_TOKEN_NOT_PRESENT) {
        MsgLogError(kSlotdTag, "The token in [%s] went before it was bound; the slot stays empty.",
                    m_strReaderName.c_str());
        EndBinding();
        return false;
      }
    }
  }
  // A new generation makes StateCountsOfBinding start from zero for this binding, and makes its
  // stamps distinguishable from earlier bindings.
  m_ullBindingGeneration.store(NextBindingGeneration(), std::memory_order_relaxed);
  // Last, so that a worker that sees the token sees the complete binding;
  // the token stays listed throughout.
  SetTokenPresent(true);
  // EndBinding comes after the token is marked present, so a request released from WaitForBinding
  // finds the token.
  EndBinding();
  return true;
}

void qvCSlot::BeginBinding() {
  std::lock_guard<std::mutex> lock(m_PresenceMutex);
  m_bBinding.store(true, std::memory_order_release);
}

void qvCSlot::EndBinding() {
  {
    std::lock_guard<std::mutex> lock(m_PresenceMutex);
    m_bBinding.store(false, std::memory_order_release);
  }
  m_PresenceCond.notify_all();
}

void qvCSlot::WaitForBinding() {
  std::unique_lock<std::mutex> lock(m_PresenceMutex);
  while (m_bBinding.load(std::memory_order_acquire) && !IsStopping()) m_PresenceCond.wait_for(lock, kUnloadPoll);
}

// Handled by ProcessRequest only when the request is internal; a client sending the same command
// gets unknown-command.
uint32_t qvCSlot::QueueUnloadToken() { return PostInternalRequest(CMD_UNLOAD_TOKEN); }

void qvCSlot::WaitTokenUnloaded(const std::atomic<bool>& stopping) {
  std::unique_lock<std::mutex> lock(m_PresenceMutex);
  while (IsTokenPresent() && !stopping) m_PresenceCond.wait_for(lock, kUnloadPoll);
}

void qvCSlot::UnloadTsp() {
  m_Tsp.UnlockToken();
  m_bReplyPending = false;
  if (m_Tsp.Finalize() != TSPR_OK)
    MsgLogError(kSlotdTag, "Can not finalize tsp lib [%s].", m_strTspPath.c_str());
  ClearCache();
  // The token is marked absent last, so a waiter sees the unload complete.
  SetTokenPresent(false);
}

bool qvCSlot::DestroySlot() {
  // The process thread stops first, so no request runs while the library is finalized and
  // unloaded.
  StopProcessThread();
  m_Tsp.Finalize();
  m_Tsp.Unload();
  ClearCache();
  return true;
}

void qvCSlot::ClearCache() {
  m_FileCache.clear();
  m_ulCacheBytes = 0;
}

uint32_t qvCSlot::MapTspResult(TSP_RESULT rv) {
  if (rv != TSPR_OK) MsgLogError(kTag, "return code = 0x%08X", rv);
  switch (rv) {
    case TSPR_OK: return CMDR_OK;
    case TSPR_NOT_SUPPORTED: return CMDR_NOT_SUPPORTED;
    case TSPR_BUFFER_TOO_SMALL: return CMDR_BUFFER_TOO_SMALL;
    case TSPR_INVALID_PARAM: return CMDR_ARGUMENTS_BAD;
    case TSPR_DEVICE_ERROR: return CMDR_GENERAL_ERROR;
    case TSPR_NO_MEMORY: return CMDR_HOST_MEMORY;
    case TSPR_TOKEN_NOT_PRESENT: return CMDR_TOKEN_NOT_PRESENT;
    case TSPR_ATR_ERROR: return CMDR_TOKEN_NOT_RECOGNIZED;
    case TSPR_PIN_INVALID: return CMDR_PIN_INVALID;
    case TSPR_PIN_INCORRECT: return CMDR_PIN_INCORRECT;
    case TSPR_PIN_LOCKED: return CMDR_PIN_LOCKED;
    case TSPR_DATA_LEN_RANGE: return CMDR_DATA_LEN_RANGE;
    case TSPR_PAD_FAILED: return CMDR_ARGUMENTS_BAD;
    case TSPR_KEY_NOT_FOUND: return CMDR_DEVICE_MEMORY;
    // The driver's one code for a card that failed to give random bytes.
    case TSPR_RANDOM_FAILED: return CMDR_GENERAL_ERROR;
    // Any driver code not listed maps to CMDR_TSP_ERROR; every non-OK code is logged above.
    default: return CMDR_TSP_ERROR;
  }
}

uint32_t qvCSlot::IsCardPresent() {
  if (IsTokenPresent()) return CMDR_OK;
  MsgLogError(kTag, "IsCardPresent() == false");
  return SetResult(CMDR_TOKEN_NOT_PRESENT);
}

TOKEN_STATE_COUNTS& qvCSlot::StateCountsOfBinding() {
  const uint64_t ullGeneration = m_ullBindingGeneration.load(std::memory_order_relaxed);
  // For example, after a rebinding the first call finds a new generation and zeroes the counts.
  if (m_ullStateGeneration != ullGeneration) {
    m_StateChanges = TOKEN_STATE_COUNTS{};
    m_ullStateGeneration = ullGeneration;
  }
  return m_StateChanges;
}

void qvCSlot::NoteChange() {
  // Every command passes through CountTouch. Only writes to an open public or private file, and
  // the init, direct and extra commands, also bump file counters and drop cached files.
  CountTouch(&StateCountsOfBinding(), TokenStateTouchedBy(m_ulCurCommand, m_pCurPayload, m_ulCurPayloadLen));
  auto touch = [this](uint8_t ucFileIndex) {
    // Counter 0 is the public file; any other index counts as private.
    ++m_ulFileChanges[ucFileIndex == TSP_FILE_INDEX_PUBLIC ? 0 : 1];
    DropCachedFiles(ucFileIndex);
  };
  switch (m_ulCurCommand) {
    case CMD_WRITE:
      // A write without an open file (refused) counts for both.
      if (m_ucOpenFileIndex == TSP_FILE_INDEX_PUBLIC || m_ucOpenFileIndex == TSP_FILE_INDEX_PRIVATE) {
        touch(m_ucOpenFileIndex);
        return;
      }
      break;
    case CMD_INIT_TOKEN_PRI:
    case CMD_DIRECT_COMMAND:
    case CMD_EXTRA_COMMAND: break;
    default: return;
  }
  touch(TSP_FILE_INDEX_PUBLIC);
  touch(TSP_FILE_INDEX_PRIVATE);
}

uint32_t qvCSlot::ReplyWithChangeStamp(TSP_RESULT rv) {
  const uint32_t code = MapTspResult(rv);
  if (code != CMDR_OK) return SetResult(code);
  // A stamp is sent only on success.
  const TOKEN_STATE_STAMP stamp = {
      {m_ullBindingGeneration.load(std::memory_order_relaxed), m_ulFileChanges[0], m_ulFileChanges[1]},
      StateCountsOfBinding()};
  return SetResult(CMDR_OK, &stamp, sizeof stamp);
}

void qvCSlot::ProcessRequest() {
  // Keeps a request from running against a library that is still being bound.
  WaitForBinding();
  // Before the command runs: one that fails may still have changed the card.
  NoteChange();
  uint32_t rv;
  switch (m_ulCurCommand) {
    case CMD_LOCK_TOKEN: rv = cmdLockToken(); break;
    case CMD_UNLOCK_TOKEN: rv = cmdUnlockToken(); break;
    case CMD_GET_PROPERTY: rv = cmdGetProperty(); break;
    case CMD_SET_PROPERTY: rv = cmdSetProperty(); break;
    case CMD_GET_VERSION: rv = cmdGetVersion(); break;
    case CMD_INIT_TOKEN_PRI: rv = cmdInitTokenPri(); break;
    case CMD_VERIFY_PIN: rv = cmdVerifyPin(); break;
    case CMD_CHANGE_PIN: rv = cmdChangePin(); break;
    case CMD_INIT_PIN: rv = cmdInitPin(); break;
    case CMD_CHANGE_TO_PKI_APP: rv = cmdChangeToPKIApp(); break;
    case CMD_OPEN_FILE: rv = cmdOpenFile(); break;
    case CMD_READ: rv = cmdReadBinary(); break;
    case CMD_WRITE: rv = cmdWriteBinary(); break;
    case CMD_GEN_KEY_PAIR: rv = cmdGenKeyPair(); break;
    case CMD_WRITE_KEY: rv = cmdWriteKey(); break;
    case CMD_READ_KEY: rv = cmdReadKey(); break;
    case CMD_ENCRYPT: rv = cmdKeyOperation(&qvCTsp::Encrypt); break;
    case CMD_DECRYPT: rv = cmdKeyOperation(&qvCTsp::Decrypt); break;
    case CMD_SIGN: rv = cmdKeyOperation(&qvCTsp::Sign); break;
    case CMD_VERIFY: rv = cmdVerify(); break;
    case CMD_GEN_RANDOM: rv = cmdGenRandom(); break;
    case CMD_DIRECT_COMMAND:
      // The request's code word means nothing to the driver's direct entry.
      rv = cmdPassThrough("CMD_DIRECT_COMMAND", [this](uint32_t, const uint8_t* pIn, uint32_t ulInLen,
                                                       uint8_t* pOut, uint32_t* pulOutLen) {
        return m_Tsp.DirectCmd(pIn, ulInLen, pOut, pulOutLen);
      });
      break;
    case CMD_EXTRA_COMMAND:
      rv = cmdPassThrough("CMD_EXTRA_COMMAND", [this](uint32_t ulCode, const uint8_t* pIn, uint32_t ulInLen,
                                                      uint8_t* pOut, uint32_t* pulOutLen) {
        return m_Tsp.ExtraCmd(ulCode, pIn, ulInLen, pOut, pulOutLen);
      });
      break;
    case CMD_READ_CACHE: rv = cmdReadCache(); break;
    case CMD_WRITE_CACHE: rv = cmdWriteCache(); break;
    default:
      // Only the daemon itself unbinds a token; from a client the command
      // is unknown.
      if (m_ulCurCommand == CMD_UNLOAD_TOKEN && m_bCurInternal) {
        // The internal unload returns without an rv, so nothing below logs it.
        UnloadTsp();
        return;
      }
      MsgLogError(kTag, "Unknown Command[0x%08X]! Can not process!", m_ulCurCommand);
      rv = SetResult(CMDR_UNKNOWN_COMMAND);
      break;
  }
  // Unknown commands were already logged in the default branch.
  if (rv != CMDR_OK && rv != CMDR_UNKNOWN_COMMAND)
    MsgLogError(kTag, "_ProcessRequest[0x%08X] returned [0x%08X]", m_ulCurCommand, rv);
}

uint32_t qvCSlot::TwoCall(const std::function<TSP_RESULT(uint8_t*, uint32_t*)>& entry,
                          bool bStopAtZero) {
  // The first call passes a null buffer to learn the size the entry needs.
  uint32_t ulNeeded = 0;
  uint32_t rv = MapTspResult(entry(nullptr, &ulNeeded));
  if (rv != CMDR_OK) return SetResult(rv);
  // With bStopAtZero set, a needed size of zero answers OK with no data and skips the second call.
  if (ulNeeded == 0 && bStopAtZero) return SetResult(CMDR_OK);
  WipedBuffer output;
  if (!output.Allocate(ulNeeded)) return SetResult(CMDR_HOST_MEMORY);
  uint32_t ulLen = ulNeeded;
  rv = MapTspResult(entry(output.Data(), &ulLen));
  if (rv != CMDR_OK) return SetResult(rv);
  // Sends the smaller of the reported and the allocated length; for example, with 256 needed, a
  // report of 200 sends 200 and a report of 300 sends 256.
  return SetResult(CMDR_OK, output.Data(), ulLen < ulNeeded ? ulLen : ulNeeded);
}

bool qvCSlot::AnswerAtOnce(const IPC_PACKET_HEADER& request) {
  // Only slot info is answered without queuing; for any other request this returns false.
  if (request.ulCode != CMD_GET_SLOT_INFO) return false;
  SLOT_INFO_WIRE info;
  std::memset(info.slotDescription, ' ', sizeof info.slotDescription);
  // A longer reader name is cut at the field's size; a shorter one is left padded with the spaces
  // set above.
  std::memcpy(info.slotDescription, m_strReaderName.data(),
              std::min(m_strReaderName.size(), sizeof info.slotDescription));
  std::memcpy(info.manufacturerID, kManufacturer, sizeof info.manufacturerID);
  info.flags = CKF_REMOVABLE_DEVICE | CKF_HW_SLOT | (IsTokenListed() ? CKF_TOKEN_PRESENT : 0);
  info.hardwareVersionMajor = 1;
  info.hardwareVersionMinor = 0;
  info.firmwareVersionMajor = 1;
  info.firmwareVersionMinor = 0;
  AnswerWithoutWaiting(request, CMDR_OK, &info, sizeof info);
  return true;
}
