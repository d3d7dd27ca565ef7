// The frame the extension table's token functions share: the common frame's
// stages 2 to 9 (api_frame.h), the token's PKI application selected or not.
// The caller has checked that the library is initialised and its arguments.
#pragma once

#include <p11-kit/pkcs11.h>

#include "p11/api/api_frame.h"
#include "runtime/msg_log.h"

class CCryptToken;
class CSlot;

enum class Pki { kSelected, kNotSelected };

// The slot (CKR_SLOT_ID_INVALID for an unknown one), its transaction, the
// token object (CKR_TOKEN_NOT_PRESENT without one), the token lock (its
// failure as it is, logged with szLockFailure when one is given), with
// Pki::kSelected the PKI application, then work(slot, token) inside the
// catch-all. The lock and the transaction go as the call returns.
template <typename Work>
CK_RV TokenCall(CK_SLOT_ID slotID, Pki pki, Work&& work, const char* szLockFailure = nullptr) {
  CApiFrame frame;
  CK_RV rv;
  if ((rv = frame.SlotById(slotID)) != CKR_OK || (rv = frame.BeginTransaction()) != CKR_OK) return rv;
  if (frame.Token() == nullptr) return CKR_TOKEN_NOT_PRESENT;
  if ((rv = frame.LockToken()) != CKR_OK) {
    if (szLockFailure != nullptr) MsgLogError("P11_OUT", "%s", szLockFailure);
    return rv;
  }
  return frame.Run([&] {
    if (pki == Pki::kSelected) {
      const CK_RV bound = frame.BindPkiApplication();
      if (bound != CKR_OK) return bound;
    }
    return work(*frame.Slot(), *frame.Token());
  });
}
