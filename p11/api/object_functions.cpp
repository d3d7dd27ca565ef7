// Reading, changing and destroying the objects of a session's slot (CSlot's
// object table). The slot looks the session and the object up itself and
// keeps every rule of the object (login, read-only sessions, sensitive
// values); these twins look the session up under the slot transaction and
// take the token lock around the slot's work, and for a change the PKI
// application and, with a user logged in, the user's PIN presented again.
// Object creation is the session layer's (object_creation.h).
#include "p11/api/api_frame.h"
#include "p11/api/twins.h"
#include "p11/session/object_creation.h"
#include "p11/session/slot.h"

// The checks of the template come first and touch nothing; then the token is
// locked for the work.
CK_RV I_C_CreateObject(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount,
                       CK_OBJECT_HANDLE_PTR phObject) {
  CApiFrame frame;
  ObjectRequest request;
  const auto checks = [&] {
    if ((pTemplate == nullptr && ulCount != 0) || phObject == nullptr) return CK_RV{CKR_ARGUMENTS_BAD};
    return ReadObjectRequest(*frame.Slot(), *frame.Session(), pTemplate, ulCount, &request);
  };
  return frame.InSessionLocked(hSession, CApiFrame::NoChecks, checks, [&] {
    return CreateObject(*frame.Slot(), frame, hSession, request, pTemplate, ulCount, phObject);
  });
}

CK_RV I_C_DestroyObject(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject) {
  CApiFrame frame;
  return frame.InSessionOnTokenProvingLogin(hSession,
                                            [&] { return frame.Slot()->DestroyObject(hSession, hObject); });
}

CK_RV I_C_SetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_PTR pTemplate,
                            CK_ULONG ulCount) {
  CApiFrame frame;
  return frame.InSessionOnTokenProvingLogin(
      hSession, [&] { return frame.Slot()->SetAttributeValue(hSession, hObject, pTemplate, ulCount); });
}

// Under the token lock without the PKI application: a part not read yet is
// read from the object's volume. Every entry of the template is answered
// (CSlot::GetAttributeValue), the secrets of sensitive keys withheld.
CK_RV I_C_GetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_PTR pTemplate,
                            CK_ULONG ulCount) {
  CApiFrame frame;
  return frame.InSessionLocked(hSession, CApiFrame::NoChecks, CApiFrame::NoChecks, [&] {
    return frame.Slot()->GetAttributeValue(hSession, hObject, pTemplate, ulCount, true);
  });
}
