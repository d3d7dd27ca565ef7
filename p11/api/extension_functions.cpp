// The extension table's functions for management tools: raw and extra token
// commands, the token label, PIN and token-identity information, the event
// callback and the idle timeout. The token functions share one frame
// (CApiFrame::OnTokenOfSlot); their arguments are checked once the library
// is found initialised, before the slot is looked up.
#include <cstring>
#include <type_traits>

#include "daemon_protocol/slot_requests.h"
#include "p11/api/api_frame.h"
#include "p11/api/twins.h"
#include "p11/client/command_request.h"
#include "p11/client/notify_holder.h"
#include "p11/session/slot.h"
#include "p11/token/crypt_token.h"
#include "runtime/msg_log.h"

static_assert(std::is_same<AUX_NOTIFY_CALLBACK, QV_NOTIFY_CALLBACK>::value,
              "the callback of the extension table is the notification receiver's");
static_assert(AUX_EVENT_SO_PIN_CHANGED == NotifyHolder::EVENT_SO_PIN_CHANGED &&
                  AUX_EVENT_USER_PIN_CHANGED == NotifyHolder::EVENT_USER_PIN_CHANGED &&
                  AUX_EVENT_USER_PIN_INITIALIZED == NotifyHolder::EVENT_USER_PIN_INITIALIZED &&
                  AUX_EVENT_CERT_CREATED == NotifyHolder::EVENT_CERT_CREATED &&
                  AUX_EVENT_CERT_DELETED == NotifyHolder::EVENT_CERT_DELETED &&
                  AUX_EVENT_TOKEN_LABEL_CHANGED == NotifyHolder::EVENT_TOKEN_LABEL_CHANGED &&
                  AUX_EVENT_USER_PIN_LOCKED == NotifyHolder::EVENT_USER_PIN_LOCKED &&
                  AUX_EVENT_SO_PIN_LOCKED == NotifyHolder::EVENT_SO_PIN_LOCKED &&
                  AUX_EVENT_TOKEN_INITIALIZED == NotifyHolder::EVENT_TOKEN_INITIALIZED,
              "the callback's event codes are the notification receiver's");

namespace {

const char* const kTag = "P11_OUT";

// The input block of a raw or extra command: present unless empty, and short
// enough that its request (the block behind an 8-byte head) is one the
// module sends.
bool IsCommandBlock(const void* pData, CK_ULONG ulLength) {
  constexpr CK_ULONG kMaxBlock = CCommandRequest::MAX_SIZE - sizeof(EXTRA_CMD_REQUEST);
  return (pData != nullptr || ulLength == 0) && ulLength <= kMaxBlock;
}

}  // namespace

// The daemon's reply code is the result, unmapped: management tools see what
// the driver answered.
CK_RV I_E_DirectCommand(CK_SLOT_ID slotID, CK_BYTE_PTR pCommand, CK_ULONG ulCommandLen, CK_BYTE_PTR pResponse,
                        CK_ULONG_PTR pulResponseLen) {
  CApiFrame frame;
  return frame.OnTokenOfSlot(
      slotID, [&] { return IsCommandBlock(pCommand, ulCommandLen) ? CK_RV{CKR_OK} : CK_RV{CKR_ARGUMENTS_BAD}; },
      CApiFrame::Pki::kNotSelected,
      [&] {
        frame.AnswerAsReturned();
        return CK_RV{frame.Token()->cmd_DirectCommand(pCommand, ulCommandLen, pResponse, pulResponseLen)};
      });
}

CK_RV I_E_ExtraCommand(CK_SLOT_ID slotID, CK_ULONG ulCode, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                       CK_BYTE_PTR pResponse, CK_ULONG_PTR pulResponseLen) {
  CApiFrame frame;
  return frame.OnTokenOfSlot(
      slotID,
      [&] {
        return ulCode > UINT32_MAX || !IsCommandBlock(pData, ulDataLen) ? CK_RV{CKR_ARGUMENTS_BAD} : CK_RV{CKR_OK};
      },
      CApiFrame::Pki::kSelected,
      [&] {
        frame.AnswerAsReturned();
        return CK_RV{frame.Token()->cmd_ExtraCommand(static_cast<uint32_t>(ulCode), pData, ulDataLen, pResponse,
                                                     pulResponseLen)};
      });
}

CK_RV I_E_SetTokenLabel(CK_SLOT_ID slotID, CK_UTF8CHAR_PTR pLabel) {
  if (pLabel == nullptr) {
    MsgLogError(kTag, "pLabel error!");
    return CKR_ARGUMENTS_BAD;
  }
  CK_UTF8CHAR label[32];
  CApiFrame frame;
  const auto copied = [&] {
    std::memcpy(label, pLabel, sizeof label);
    return CK_RV{CKR_OK};
  };
  return frame.OnTokenOfSlot(slotID, copied, CApiFrame::Pki::kNotSelected,
                             [&] { return frame.Slot()->SetTokenLabel(label); });
}

CK_RV I_E_GetPinInfo(CK_SLOT_ID slotID, CK_BYTE_PTR pInfo) {
  CApiFrame frame;
  return frame.OnTokenOfSlot(
      slotID, [&] { return pInfo == nullptr ? CK_RV{CKR_ARGUMENTS_BAD} : CK_RV{CKR_OK}; }, CApiFrame::Pki::kSelected,
      [&] { return frame.Token()->GetPinInfo(*reinterpret_cast<uint8_t(*)[8]>(pInfo)); });
}

CK_RV I_E_GetTokenIdInfo(CK_SLOT_ID slotID, CK_BYTE_PTR pPart1, CK_ULONG_PTR pulPart1Len, CK_BYTE_PTR pPart2,
                         CK_ULONG_PTR pulPart2Len) {
  CApiFrame frame;
  return frame.OnTokenOfSlot(
      slotID,
      [&] { return pulPart1Len == nullptr || pulPart2Len == nullptr ? CK_RV{CKR_ARGUMENTS_BAD} : CK_RV{CKR_OK}; },
      CApiFrame::Pki::kNotSelected,
      [&] { return frame.Token()->GetTokenIdInfo(pPart1, pulPart1Len, pPart2, pulPart2Len); });
}

CK_RV I_E_SetNotifyCallback(AUX_NOTIFY_CALLBACK pfnCallback) {
  NotifyHolder::GetInstance()->SetCallback(pfnCallback);
  return CKR_OK;
}

CK_RV I_E_SetIdleTimeout(CK_SLOT_ID slotID, CK_ULONG ulMinutes) {
  CApiFrame frame;
  return frame.OnTokenOfSlot(slotID, CApiFrame::NoChecks, CApiFrame::Pki::kSelected,
                             [&] { return frame.Slot()->SetIdleTimeout(static_cast<uint8_t>(ulMinutes & 0xFF)); });
}

CK_RV I_E_GetIdleTimeout(CK_SLOT_ID slotID, CK_BYTE_PTR pMinutes) {
  CApiFrame frame;
  return frame.OnTokenOfSlot(
      slotID, [&] { return pMinutes == nullptr ? CK_RV{CKR_ARGUMENTS_BAD} : CK_RV{CKR_OK}; }, CApiFrame::Pki::kSelected,
      [&] {
        *pMinutes = frame.Token()->GetIdleTimeout();
        return CK_RV{CKR_OK};
      });
}

// Under the slot transaction: the notification thread changes the login and
// the token object under it. No initialisation check: before C_Initialize no
// slot is known. Every failure is CKR_GENERAL_ERROR.
CK_RV I_E_IsIdleTimeoutExpired(CK_SLOT_ID slotID) {
  CApiFrame frame;
  const CK_RV rv = frame.InSlotTransaction(slotID, [&] {
    return frame.Token() != nullptr && frame.Token()->IsIdleTimeoutExpired() ? CK_RV{CKR_OK} : CK_RV{CKR_GENERAL_ERROR};
  });
  return rv == CKR_OK ? CKR_OK : CKR_GENERAL_ERROR;
}
