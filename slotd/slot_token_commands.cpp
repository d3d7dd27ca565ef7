// The slot's token, PIN and pass-through commands.
#include <cstring>

#include "daemon_protocol/ipc_codes.h"
#include "daemon_protocol/slot_requests.h"
#include "runtime/msg_log.h"
#include "slotd/slot.h"

namespace {
const char kTag[] = "IPC_SERVER";
const char kSlotdTag[] = "SLOTD";
}  // namespace

uint32_t qvCSlot::cmdLockToken() {
  // IsCardPresent gives 0 when a card is there; any other code is returned as the command's
  // result.
  if (uint32_t rv = IsCardPresent()) return rv;
  return ReplyWithChangeStamp(m_Tsp.LockToken());
}

uint32_t qvCSlot::cmdUnlockToken() {
  if (uint32_t rv = IsCardPresent()) return rv;
  return ReplyWithChangeStamp(m_Tsp.UnlockToken());
}

uint32_t qvCSlot::cmdChangeToPKIApp() {
  if (uint32_t rv = IsCardPresent()) return rv;
  return Reply(m_Tsp.ChangeToPKIApp());
}

uint32_t qvCSlot::cmdGetProperty() {
  if (uint32_t rv = IsCardPresent()) return rv;
  uint32_t ulPropId = 0;
  // The payload must be exactly the four-byte property id; memcpy reads it whatever the payload's
  // alignment.
  if (m_ulCurPayloadLen != sizeof ulPropId) return SetResult(CMDR_ARGUMENTS_BAD);
  std::memcpy(&ulPropId, m_pCurPayload, sizeof ulPropId);
  return TwoCall([&](uint8_t* pOut, uint32_t* pulLen) { return m_Tsp.GetProperty(ulPropId, pOut, pulLen); },
                 /*bStopAtZero=*/false);
}

uint32_t qvCSlot::cmdSetProperty() {
  SET_PROPERTY_REQUEST head;
  // A payload no longer than the header is rejected. This keeps the subtraction from wrapping, and
  // ulDataLen may not exceed the bytes after the header. Arguments are checked before card
  // presence here, unlike cmdGetProperty.
  if (m_ulCurPayloadLen <= sizeof head || !ReadHead(&head) ||
      head.ulDataLen > m_ulCurPayloadLen - sizeof head)
    return SetResult(CMDR_ARGUMENTS_BAD);
  if (uint32_t rv = IsCardPresent()) return rv;
  return Reply(m_Tsp.SetProperty(head.ulPropId, m_pCurPayload + sizeof head, head.ulDataLen));
}

uint32_t qvCSlot::cmdGetVersion() {
  if (uint32_t rv = IsCardPresent()) return rv;
  uint32_t ulSelector = 0;
  if (m_ulCurPayloadLen != sizeof ulSelector) return SetResult(CMDR_ARGUMENTS_BAD);
  std::memcpy(&ulSelector, m_pCurPayload, sizeof ulSelector);
  uint8_t version[2] = {0, 0};
  // The two version bytes are sent only when the mapped result is CMDR_OK.
  const uint32_t rv = MapTspResult(m_Tsp.GetVersion(ulSelector, version));
  if (rv != CMDR_OK) return SetResult(rv);
  return SetResult(CMDR_OK, version, sizeof version);
}

uint32_t qvCSlot::cmdVerifyPin() {
  PIN_VERIFY_REQUEST head;
  // The PIN must fill exactly the bytes after the header.
  if (!ReadHead(&head) || head.ulPinLen != m_ulCurPayloadLen - sizeof head)
    return SetResult(CMDR_ARGUMENTS_BAD);
  if (uint32_t rv = IsCardPresent()) return rv;
  return Reply(m_Tsp.VerifyPin(head.ulPinType, m_pCurPayload + sizeof head, head.ulPinLen));
}

uint32_t qvCSlot::cmdChangePin() {
  PIN_CHANGE_REQUEST head;
  // Summed in 64 bits so two large 32-bit lengths cannot wrap to match the payload. The old PIN
  // comes first, then the new one, back to back.
  if (!ReadHead(&head) ||
      uint64_t{head.ulOldPinLen} + head.ulNewPinLen != m_ulCurPayloadLen - sizeof head)
    return SetResult(CMDR_ARGUMENTS_BAD);
  if (uint32_t rv = IsCardPresent()) return rv;
  const uint8_t* pOld = m_pCurPayload + sizeof head;
  const uint32_t rv = Reply(m_Tsp.ChangePin(head.ulPinType, pOld, head.ulOldPinLen,
                                            pOld + head.ulOldPinLen, head.ulNewPinLen));
  if (rv != CMDR_OK) MsgLogError(kSlotdTag, "failed to qvCSlot::cmdChangePin!");
  return rv;
}

uint32_t qvCSlot::cmdInitPin() {
  PIN_INIT_REQUEST head;
  if (!ReadHead(&head) ||
      uint64_t{head.ulSOPinLen} + head.ulUserPinLen != m_ulCurPayloadLen - sizeof head)
    return SetResult(CMDR_ARGUMENTS_BAD);
  if (uint32_t rv = IsCardPresent()) return rv;
  // Only PIN_TYPE_INIT_USER is served; checked after card presence, so without a card the presence
  // code wins.
  if (head.ulPinType != PIN_TYPE_INIT_USER) return SetResult(CMDR_UNKNOWN_COMMAND);
  const uint8_t* pSOPin = m_pCurPayload + sizeof head;
  return Reply(m_Tsp.InitPin(pSOPin, head.ulSOPinLen, pSOPin + head.ulSOPinLen, head.ulUserPinLen));
}

uint32_t qvCSlot::cmdInitTokenPri() {
  INIT_TOKEN_PRI_REQUEST head;
  // The name and identifier lengths count bytes of their 32-byte fields;
  // larger ones would make the driver read past them.
  if (!ReadHead(&head) ||
      uint64_t{head.ulBlockLen[0]} + head.ulBlockLen[1] + head.ulBlockLen[2] !=
          m_ulCurPayloadLen - sizeof head ||
      head.ucNameLen > sizeof head.Name || head.ucIDLen > sizeof head.ID)
    return SetResult(CMDR_ARGUMENTS_BAD);
  if (uint32_t rv = IsCardPresent()) return rv;
  const auto* request = m_pCurPayload;
  // ID and name are read from their fields inside the header, with lengths already capped at the
  // field sizes.
  uint32_t rv = Reply(m_Tsp.InitRoot(head.ucMode, request + offsetof(INIT_TOKEN_PRI_REQUEST, ID),
                                     head.ucIDLen, request + offsetof(INIT_TOKEN_PRI_REQUEST, Name),
                                     head.ucNameLen));
  if (rv != CMDR_OK) {
    MsgLogError(kSlotdTag, "failed to cmdInitTokenPri:TSPInitRoot()!");
    return rv;
  }
  // Modes 0 and 1 stop after InitRoot. Higher modes build the PKI application from the three
  // blocks laid after the header in order.
  if (head.ucMode <= 1) return rv;
  const uint8_t* pBlock1 = request + sizeof head;
  const uint8_t* pBlock2 = pBlock1 + head.ulBlockLen[0];
  const uint8_t* pBlock3 = pBlock2 + head.ulBlockLen[1];
  rv = Reply(m_Tsp.CreatePKIApp(head.ucAppParam1, head.ucAppParam2, head.ulAppSize1, head.ulAppSize2,
                                head.ulBlockLen[0], head.ulBlockLen[1], head.ulBlockLen[2], pBlock1,
                                pBlock2, pBlock3));
  if (rv != CMDR_OK) {
    MsgLogError(kSlotdTag, "failed to cmdInitTokenPri:TSPCreatePKIApp()!");
    return rv;
  }
  // Runs only after CreatePKIApp succeeded.
  rv = Reply(m_Tsp.CreatePKIAppEnd());
  if (rv != CMDR_OK) MsgLogError(kSlotdTag, "failed to cmdInitTokenPri:TSPCreatePKIAppEnd()!");
  return rv;
}

uint32_t qvCSlot::cmdPassThrough(const char* szCommandName, const PassThroughEntry& entry) {
  EXTRA_CMD_REQUEST head;
  // ulLength must equal the bytes after the header. The entry gets ulCode and that input, and its
  // output is sized through TwoCall.
  if (!ReadHead(&head) || head.ulLength != m_ulCurPayloadLen - sizeof head) {
    MsgLogError(kTag, ">> %s <<  failed: CMDR_ARGUMENTS_BAD", szCommandName);
    return SetResult(CMDR_ARGUMENTS_BAD);
  }
  if (uint32_t rv = IsCardPresent()) return rv;
  const uint8_t* pIn = m_pCurPayload + sizeof head;
  return TwoCall([&](uint8_t* pOut, uint32_t* pulLen) {
                   return entry(head.ulCode, pIn, head.ulLength, pOut, pulLen);
                 },
                 /*bStopAtZero=*/true);
}
