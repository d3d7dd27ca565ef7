// Opening and closing sessions, and what a session's state is. Opening a
// session also reads the token's public objects into the slot's table the
// first time they are needed.
#include <cstring>

#include "p11/api/api_frame.h"
#include "p11/api/twins.h"
#include "p11/session/slot.h"
#include "p11/token/crypt_token.h"
#include "runtime/msg_log.h"

namespace {

const char* const kTag = "P11_OUT";

}  // namespace

// pApplication and Notify are accepted and never used: the module calls no
// session callback.
CK_RV I_C_OpenSession(CK_SLOT_ID slotID, CK_FLAGS flags, CK_VOID_PTR, CK_NOTIFY, CK_SESSION_HANDLE_PTR phSession) {
  CApiFrame frame;
  CK_RV rv = frame.Initialized();
  if (rv != CKR_OK) return rv;
  if (frame.SlotById(slotID) != CKR_OK) {
    MsgLogError(kTag, "I_C_OpenSession>>>>>>>>get_slot_manager()->IsSlotIDValid()!");
    return CKR_SLOT_ID_INVALID;
  }
  if ((flags & CKF_SERIAL_SESSION) == 0) {
    MsgLogError(kTag, "I_C_OpenSession>>>>>>>>flags&CKF_SERIAL_SESSION!");
    return CKR_SESSION_PARALLEL_NOT_SUPPORTED;
  }
  if (phSession == nullptr) return CKR_ARGUMENTS_BAD;
  if ((rv = frame.BeginTransaction()) != CKR_OK) return rv;
  CSlot* slot = frame.Slot();
  CK_SESSION_HANDLE hSession = CK_INVALID_HANDLE;
  if ((rv = slot->CreateSession(flags, &hSession)) != CKR_OK) {
    MsgLogError(kTag, "CreateSession() failed!");
    return rv;
  }
  rv = frame.LockToken();
  if (rv == CKR_OK) {
    rv = frame.Run([&] {
      CK_RV step = frame.BindPkiApplication();
      if (step == CKR_OK) step = frame.CheckLogin(CApiFrame::Login::kOptional);
      if (step == CKR_OK && frame.Token()->fs_MountStorage(false) != CKR_OK) step = CKR_TOKEN_NOT_RECOGNIZED;
      // A session opens even when the objects cannot be read now; a later
      // session tries again.
      if (step == CKR_OK) slot->PreLoadTokenObjects(hSession, false);
      return step;
    });
  }
  // A session that cannot be used is not left behind (a token gone takes
  // every session with it as the transaction ends).
  if (rv != CKR_OK && rv != CKR_TOKEN_NOT_PRESENT) {
    slot->CloseSession(hSession);
    return rv;
  }
  if (rv == CKR_OK) *phSession = hSession;
  return rv;
}

CK_RV I_C_CloseSession(CK_SESSION_HANDLE hSession) {
  CApiFrame frame;
  CK_RV rv;
  if ((rv = frame.Initialized()) != CKR_OK || (rv = frame.SlotOfSession(hSession)) != CKR_OK ||
      (rv = frame.BeginTransaction()) != CKR_OK)
    return rv;
  rv = frame.Slot()->CloseSession(hSession);
  return rv == CKR_TOKEN_NOT_PRESENT ? CKR_SESSION_HANDLE_INVALID : rv;
}

CK_RV I_C_CloseAllSessions(CK_SLOT_ID slotID) {
  CApiFrame frame;
  CK_RV rv;
  if ((rv = frame.Initialized()) != CKR_OK || (rv = frame.SlotById(slotID)) != CKR_OK ||
      (rv = frame.BeginTransaction()) != CKR_OK)
    return rv;
  return frame.Run([&] { return frame.Slot()->CloseAllSessions(); });
}

// The idle timeout is applied first (its logout takes the token lock), so
// the state reported is the one the next call meets.
CK_RV I_C_GetSessionInfo(CK_SESSION_HANDLE hSession, CK_SESSION_INFO_PTR pInfo) {
  CApiFrame frame;
  CK_RV rv = frame.Initialized();
  if (rv != CKR_OK) return rv;
  if (frame.SlotOfSession(hSession) != CKR_OK) {
    MsgLogError(kTag, "C_GetSessionInfo:: invalid session handle!");
    return CKR_SESSION_HANDLE_INVALID;
  }
  if (pInfo == nullptr) return CKR_ARGUMENTS_BAD;
  if ((rv = frame.BeginTransaction()) != CKR_OK) return rv;
  return frame.Run([&] {
    std::memset(pInfo, 0, sizeof *pInfo);
    pInfo->slotID = frame.Slot()->GetSlotID();
    if (frame.Token() != nullptr) frame.Token()->CheckIdleTimeout(true);
    return frame.Slot()->GetSessionInfo(hSession, pInfo);
  });
}
