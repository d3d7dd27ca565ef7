// The extension table's private-area initialisation: a frame of its own,
// which takes the slot transaction and leaves the token lock to the daemon's
// command. The slot bounds the record, wipes the request that holds the PINs
// and, after a success, drops and re-attaches what it held of the token and
// tells the other processes (CSlot::InitTokenPrivate).
#include "p11/api/api_frame.h"
#include "p11/api/twins.h"
#include "p11/session/slot.h"

CK_RV I_E_InitTokenPrivate(CK_SLOT_ID slotID, INIT_TOKEN_PRI_PARAM* pParam) {
  CApiFrame frame;
  return frame.InSlot(
      slotID, [&] { return pParam == nullptr ? CK_RV{CKR_ARGUMENTS_BAD} : CK_RV{CKR_OK}; }, CApiFrame::NoChecks,
      [&] { return frame.Slot()->InitTokenPrivate(pParam); });
}
