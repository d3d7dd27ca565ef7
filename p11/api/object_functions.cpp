// Reading, changing and destroying the objects of a session's slot (CSlot's
// object table). The slot looks the session and the object up itself and
// keeps every rule of the object (login, read-only sessions, sensitive
// values); these twins take the token lock around it. C_CreateObject is in
// object_creation.cpp.
#include "p11/api/api_frame.h"
#include "p11/api/twins.h"
#include "p11/session/slot.h"
#include "runtime/msg_log.h"

namespace {

const char* const kTagOut = "P11_OUT";

// The frame of a change to an object: the token locked, its PKI application
// selected and, with a user logged in, the user's PIN presented again.
template <typename Change>
CK_RV ChangeObject(CK_SESSION_HANDLE hSession, Change change) {
  CApiFrame frame;
  CK_RV rv;
  if ((rv = CApiFrame::Initialized()) != CKR_OK || (rv = frame.SlotOfSession(hSession)) != CKR_OK ||
      (rv = frame.BeginTransaction()) != CKR_OK || (rv = frame.LockToken()) != CKR_OK)
    return rv;
  return frame.Run([&] {
    CK_RV checked;
    if ((checked = frame.BindPkiApplication()) != CKR_OK ||
        (checked = frame.CheckLogin(CApiFrame::Login::kOptional)) != CKR_OK)
      return checked;
    return change(*frame.Slot());
  });
}

}  // namespace

CK_RV I_C_DestroyObject(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject) {
  return ChangeObject(hSession, [&](CSlot& slot) { return slot.DestroyObject(hSession, hObject); });
}

CK_RV I_C_SetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_PTR pTemplate,
                            CK_ULONG ulCount) {
  return ChangeObject(hSession,
                      [&](CSlot& slot) { return slot.SetAttributeValue(hSession, hObject, pTemplate, ulCount); });
}

// Under the token lock without the PKI application: a part not read yet is
// read from the object's volume. Every entry of the template is answered
// (CSlot::GetAttributeValue), the secrets of sensitive keys withheld.
CK_RV I_C_GetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_PTR pTemplate,
                            CK_ULONG ulCount) {
  CApiFrame frame;
  CK_RV rv;
  if ((rv = CApiFrame::Initialized()) != CKR_OK) {
    MsgLogError(kTagOut, "I_C_GetAttributeValue.g_GetPKCtxPtr() failed.");
    return rv;
  }
  if ((rv = frame.SlotOfSession(hSession)) != CKR_OK) {
    MsgLogError(kTagOut, "I_C_GetAttributeValue.get_slot_manager()->GetSlotIDBySessionHandle() failed.");
    return rv;
  }
  if ((rv = frame.BeginTransaction()) != CKR_OK) return rv;
  if ((rv = frame.LockToken()) != CKR_OK) {
    MsgLogError(kTagOut, "I_C_GetAttributeValue.pSlot->GetTokenPtr()->LockCard() failed.");
    return rv;
  }
  return frame.Run([&] { return frame.Slot()->GetAttributeValue(hSession, hObject, pTemplate, ulCount, true); });
}
