// Opening and closing sessions, and what a session's state is. Opening a
// session also reads the token's public objects into the slot's table the
// first time they are needed.
#include "p11/api/api_frame.h"
#include "p11/api/twins.h"
#include "p11/session/slot.h"

// pApplication and Notify are accepted and never used: the module calls no
// session callback.
CK_RV I_C_OpenSession(CK_SLOT_ID slotID, CK_FLAGS flags, CK_VOID_PTR, CK_NOTIFY, CK_SESSION_HANDLE_PTR phSession) {
  CApiFrame frame;
  const auto checks = [&] {
    if ((flags & CKF_SERIAL_SESSION) == 0) return CK_RV{CKR_SESSION_PARALLEL_NOT_SUPPORTED};
    return phSession == nullptr ? CK_RV{CKR_ARGUMENTS_BAD} : CK_RV{CKR_OK};
  };
  return frame.InSlot(slotID, CApiFrame::NoChecks, checks,
                      [&] { return frame.Slot()->OpenSession(flags, phSession, frame); });
}

// A session that another call closed while this one waited is simply not
// there to close: CKR_SESSION_HANDLE_INVALID, as for a session the removal
// of its token closed.
CK_RV I_C_CloseSession(CK_SESSION_HANDLE hSession) {
  CApiFrame frame;
  const CK_RV rv = frame.InSession(hSession, [&] { return frame.Slot()->CloseSession(hSession); });
  return rv == CKR_SESSION_CLOSED ? CK_RV{CKR_SESSION_HANDLE_INVALID} : rv;
}

CK_RV I_C_CloseAllSessions(CK_SLOT_ID slotID) {
  CApiFrame frame;
  return frame.InSlot(slotID, CApiFrame::NoChecks, CApiFrame::NoChecks,
                      [&] { return frame.Slot()->CloseAllSessions(); });
}

// The idle timeout is applied first (its logout takes the token lock), so
// the state reported is the one the next call meets.
CK_RV I_C_GetSessionInfo(CK_SESSION_HANDLE hSession, CK_SESSION_INFO_PTR pInfo) {
  CApiFrame frame;
  return frame.InSession(hSession, [&] {
    return pInfo == nullptr ? CK_RV{CKR_ARGUMENTS_BAD} : frame.Slot()->DescribeSession(hSession, pInfo);
  });
}
