// The token types of the enabled drivers, and turning reader changes into
// token events.
#include <cstring>
#include <utility>
#include <vector>

#include "runtime/msg_log.h"
#include "slotd/env_op.h"
#include "slotd/slot_daemon.h"
#include "slotd/token_events.h"
#include "slotd/tsp_binding.h"

namespace {
const char kTag[] = "SLOTD";
}  // namespace

// False only when the switched-on names cannot be read from the TSP configuration, where drivers
// count as on by default; LoadTsp logs each failed load and the loop goes on.
bool qvCSlotDaemon::LoadTsps() {
  std::vector<std::string> names;
  if (!SwitchedOnLibraries(CqvEnvOp::GetInstance()->GetTspConfig(), "Can not load all the TSP library",
                           "Read TSP configuration file failed.", /*bDefaultOn=*/true, &names))
    return false;
  // A driver that cannot be read adds no token types; start-up goes on.
  for (const std::string& name : names) LoadTsp(name);
  return true;
}

bool qvCSlotDaemon::LoadTsp(const std::string& strName) {
  const char* root = CqvEnvOp::GetInstance()->GetEnvRoot();
  // A bare name is joined to the env root: "a.so" under root /r gives "/r/a.so", and a null root
  // gives "/a.so"; a name with a slash is used as it stands.
  const std::string path =
      strName.find('/') == std::string::npos ? std::string(root != nullptr ? root : "") + "/" + strName : strName;
  // A short-lived binding, only to read the token types; a slot binds the
  // driver anew when one of its tokens arrives.
  qvCTsp tsp;
  if (!tsp.Load(path)) {
    MsgLogError(kTag, "Can not Load tsp [%s]!", strName.c_str());
    return false;
  }
  // Under the start lock, before any slot binds a token.
  if (m_bForceRun) tsp.RemoveLeftoverLocks();
  // This check comes after the leftover-lock removal, so a driver already known by its path still
  // gets that removal but adds no second set of types.
  for (const auto& known : m_KnownTokenTypes)
    if (known.strTspPath == path) return true;
  const _TSP_LIB_INFO* info = tsp.GetLibInfo();
  if (info == nullptr) {
    MsgLogError(kTag, "Can not get info of the tsp [%s]!", strName.c_str());
    return false;
  }
  if (info->pTokenTypes == nullptr) {
    MsgLogError(kTag, "get info of the tsp is error!");
    return false;
  }
  // Each type is checked on its own; an ATR of exactly SLOTMON_MAX_ATR_LEN bytes is kept, and a
  // longer one would overflow Atr and AtrMask.
  for (uint32_t i = 0; i < info->ulTokenTypeCount; ++i) {
    const _TSP_TOKEN_TYPE_INFO& type = info->pTokenTypes[i];
    // The known-type record holds 64 ATR bytes.
    if (type.ulATRLen > SLOTMON_MAX_ATR_LEN) {
      MsgLogError(kTag, "Token type [%s] of the tsp [%s] has an ATR longer than %d bytes; skipped.",
                  type.szModelName, strName.c_str(), SLOTMON_MAX_ATR_LEN);
      continue;
    }
    SLOTD_KNOWN_TOKENTYPE known{};
    // Every type of one driver carries that driver's ID, which MatchTokenType later checks against
    // the module.
    std::memcpy(known.DriverId, info->ID, sizeof known.DriverId);
    known.ulAtrLen = type.ulATRLen;
    std::memcpy(known.Atr, type.ATR, type.ulATRLen);
    std::memcpy(known.AtrMask, type.ATRMask, type.ulATRLen);
    known.strTspPath = path;
    m_KnownTokenTypes.push_back(std::move(known));
  }
  tsp.Unload();
  return true;
}

// Returns the first known type in load order whose ATR length equals the reader's, whose driver ID
// the module accepts and whose masked bytes agree: mask 0xF0 with type byte 0x3B and reader byte
// 0x3F gives 0x30 on both sides, a match.
const qvCSlotDaemon::SLOTD_KNOWN_TOKENTYPE* qvCSlotDaemon::MatchTokenType(
    const qvCSlotModule& module, const SLOTMON_READER_STATE& reader) const {
  for (const auto& type : m_KnownTokenTypes) {
    if (type.ulAtrLen != reader.ulAtrLen || !module.IsModuleId(type.DriverId, sizeof type.DriverId))
      continue;
    bool match = true;
    for (uint32_t j = 0; j < type.ulAtrLen && match; ++j)
      match = (type.AtrMask[j] & type.Atr[j]) == (type.AtrMask[j] & reader.Atr[j]);
    if (match) return &type;
  }
  return nullptr;
}

// Compares each reader's event state with its current state, the last one handled. An
// empty-to-present change becomes an insertion and a present-to-empty change a removal, and then
// the reader takes on the event state. Returns false when any extra-data fetch failed.
bool qvCSlotDaemon::LookAtReaders(qvCSlotModule* pModule, qvCTokenEvents* pFound) {
  bool handled = true;
  SLOTMON_READER_STATE* readers = pModule->GetReaderStates();
  for (uint32_t i = 0; i < pModule->GetReaderCount(); ++i) {
    SLOTMON_READER_STATE& reader = readers[i];
    const uint32_t event = reader.ulEventState;
    const uint32_t current = reader.ulCurrentState;
    if ((event & SLOTMON_STATE_CHANGED) == 0) {
      reader.ulCurrentState = event;
      continue;
    }
    if ((event & SLOTMON_STATE_PRESENT) && (current & SLOTMON_STATE_EMPTY)) {
      SLOTD_SLOT_EVENT insertion;
      insertion.ulType = SLOTD_SLOT_EVENT::kInsertion;
      insertion.strReaderName = reader.szReader;
      insertion.ulSlotId = pModule->GetSlotId(insertion.strReaderName);
      if (!pModule->GetExtraData(reader.szReader, &insertion.ExtraData)) {
        // The current state stays: the insertion is seen again next time.
        MsgLogError(kTag, "GetExtraData() failed.");
        handled = false;
        continue;
      }
      // A zero-length ATR, or one that no known type matches, gives no event, yet the current
      // state is updated below, so the insertion is not tried again.
      if (reader.ulAtrLen == 0) {
        MsgLogError(kTag, "Got token insert but TokenTypeID is NULL.");
      } else if (const SLOTD_KNOWN_TOKENTYPE* type = MatchTokenType(*pModule, reader)) {
        // A token no driver knows is no token of the daemon's.
        insertion.strTspPath = type->strTspPath;
        pFound->Add(std::move(insertion));
      }
    } else if ((event & SLOTMON_STATE_EMPTY) && (current & SLOTMON_STATE_PRESENT)) {
      SLOTD_SLOT_EVENT removal;
      removal.ulType = SLOTD_SLOT_EVENT::kRemoval;
      removal.strReaderName = reader.szReader;
      removal.ulSlotId = pModule->GetSlotId(removal.strReaderName);
      pFound->Add(std::move(removal));
    }
    reader.ulCurrentState = event;
  }
  return handled;
}

bool qvCSlotDaemon::CheckSlots(qvCSlotModule* pModule) {
  if (pModule == nullptr) return false;
  qvCTokenEvents found(&m_SlotMgr);
  const bool handled = LookAtReaders(pModule, &found);
  // Events found before a failed fetch are handled all the same; the failed reader keeps its
  // current state.
  found.HandleAll();
  return handled;
}
