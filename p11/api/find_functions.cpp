// Searching the objects of a session's slot (CP11Session).
#include "p11/api/api_frame.h"
#include "p11/api/twins.h"
#include "p11/session/p11_session.h"

CK_RV I_C_FindObjectsInit(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount) {
  CApiFrame frame;
  return frame.InSession(hSession, [&] { return frame.Session()->FindObjectsInit(pTemplate, ulCount); });
}

// Under the token lock: an object whose parts are not all read yet is read
// from its volume as the search meets it.
CK_RV I_C_FindObjects(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE_PTR phObject, CK_ULONG ulMaxObjectCount,
                      CK_ULONG_PTR pulObjectCount) {
  CApiFrame frame;
  return frame.InSessionLocked(hSession, CApiFrame::NoChecks, CApiFrame::NoChecks, [&] {
    return frame.Session()->FindObjects(*frame.Slot(), phObject, ulMaxObjectCount, pulObjectCount);
  });
}

CK_RV I_C_FindObjectsFinal(CK_SESSION_HANDLE hSession) {
  CApiFrame frame;
  return frame.InSession(hSession, [&] { return frame.Session()->FindObjectsFinal(); });
}
