// The extension table's private-area initialisation: a frame of its own,
// which takes the slot transaction and leaves the token lock to the daemon's
// command. The slot bounds the record, wipes the request that holds the PINs
// and, after a success, drops and re-attaches what it held of the token and
// tells the other processes (CSlot::InitTokenPrivate).
#include "p11/api/api_frame.h"
#include "p11/api/twins.h"
#include "p11/session/slot.h"
#include "runtime/msg_log.h"

namespace {

const char* const kTag = "P11_OUT";

}  // namespace

CK_RV I_E_InitTokenPrivate(CK_SLOT_ID slotID, INIT_TOKEN_PRI_PARAM* pParam) {
  CApiFrame frame;
  CK_RV rv = frame.Initialized();
  if (rv != CKR_OK) {
    MsgLogError(kTag, "E_InitTokenPrivate() PKCS#11 context invalid!");
    return rv;
  }
  if (pParam == nullptr) return CKR_ARGUMENTS_BAD;
  if ((rv = frame.SlotById(slotID)) != CKR_OK) {
    MsgLogError(kTag, "E_InitTokenPrivate() slot id invalid!");
    return rv;
  }
  if ((rv = frame.BeginTransaction()) != CKR_OK) return rv;
  return frame.Run([&] { return frame.Slot()->InitTokenPrivate(pParam); });
}
