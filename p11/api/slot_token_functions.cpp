// The slot and token functions that read: the slot list and the wait for a
// slot event, slot and token information, and the token's mechanisms.
#include <cstring>

#include "p11/api/api_frame.h"
#include "p11/api/twins.h"
#include "p11/session/slot.h"
#include "p11/session/slot_mgr.h"
#include "p11/token/crypt_token.h"

CK_RV I_C_GetSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID_PTR pSlotList, CK_ULONG_PTR pulCount) {
  const CK_RV rv = CApiFrame::Initialized();
  if (rv != CKR_OK) return rv;
  CSlotMgr* manager = CSlotMgr::GetInstance();
  CScopedLockPkcs11Mutex lock(manager->Mutex());
  return manager->GetSlotList(tokenPresent, pSlotList, pulCount);
}

CK_RV I_C_GetSlotInfo(CK_SLOT_ID slotID, CK_SLOT_INFO_PTR pInfo) {
  CApiFrame frame;
  return frame.InSlotInProcess(
      slotID, [&] { return pInfo == nullptr ? CK_RV{CKR_ARGUMENTS_BAD} : CK_RV{CKR_OK}; },
      [&] {
        std::memset(pInfo, 0, sizeof *pInfo);
        return frame.Slot()->GetSlotInfo(pInfo);
      });
}

// The token is locked, which tells what any process may have changed since
// this one last read the information (other processes change labels, PINs
// and free space); the card is read, its PKI application selected first,
// only where something may have (CCryptToken::IsTokenInfoCurrent).
CK_RV I_C_GetTokenInfo(CK_SLOT_ID slotID, CK_TOKEN_INFO_PTR pInfo) {
  CApiFrame frame;
  return frame.InSlotOnToken(
      slotID, [&] { return pInfo == nullptr ? CK_RV{CKR_ARGUMENTS_BAD} : CK_RV{CKR_OK}; },
      [&] {
        if (!frame.Token()->IsTokenInfoCurrent()) {
          const CK_RV bound = frame.BindPkiApplication(CCallStages::PkiFailure::kNotRecognized);
          if (bound != CKR_OK) return bound;
        }
        return frame.Token()->ReadTokenInfo(pInfo);
      });
}

CK_RV I_C_WaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID_PTR pSlot, CK_VOID_PTR pReserved) {
  const CK_RV rv = CApiFrame::Initialized();
  if (rv != CKR_OK) return rv;
  if (pReserved != nullptr || pSlot == nullptr || (flags != 0 && flags != CKF_DONT_BLOCK)) return CKR_ARGUMENTS_BAD;
  return CSlotMgr::GetInstance()->WaitForSlotEvent(pSlot, flags);
}

// The mechanism functions read the token object under the slot transaction:
// the notification thread may drop the token object (under the same
// transaction) when the token goes.
CK_RV I_C_GetMechanismList(CK_SLOT_ID slotID, CK_MECHANISM_TYPE_PTR pMechanismList, CK_ULONG_PTR pulCount) {
  CApiFrame frame;
  return frame.InSlotWithToken(
      slotID, [&] { return pulCount == nullptr ? CK_RV{CKR_ARGUMENTS_BAD} : CK_RV{CKR_OK}; },
      [&] { return frame.Token()->GetMechanismList(pMechanismList, pulCount); });
}

CK_RV I_C_GetMechanismInfo(CK_SLOT_ID slotID, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR pInfo) {
  CApiFrame frame;
  return frame.InSlotWithToken(slotID, CApiFrame::NoChecks,
                               [&] { return frame.Token()->GetMechanismInfo(type, pInfo); });
}
