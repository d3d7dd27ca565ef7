#include <cstring>

#include "p11/objects/call_stages.h"
#include "p11/session/slot.h"
#include "p11/token/crypt_token.h"
#include "runtime/msg_log.h"

namespace {

// The token's part of an opening: stages, the public volume, the objects.
// Public objects the card failed to give are no empty token: the opening
// answers the device error, and the next one reads them.
CK_RV PrepareToken(CSlot& slot, CK_SESSION_HANDLE hSession, CCallStages& stages) {
  CK_RV rv;
  if ((rv = stages.BindPkiApplication(CCallStages::PkiFailure::kNotRecognized)) != CKR_OK ||
      (rv = stages.CheckLogin(CCallStages::Login::kOptional)) != CKR_OK)
    return rv;
  CCryptToken* pToken = slot.GetTokenPtr();
  if ((rv = pToken->fs_MountStorage(false)) != CKR_OK) return CCryptToken::MountFailure(rv);
  const uint32_t ulFailedBefore = pToken->FailedCommands();
  if (slot.PreLoadTokenObjects(hSession, false) != CKR_OK) return pToken->ReadFailure(ulFailedBefore, CKR_OK);
  return CKR_OK;
}

}  // namespace

CK_RV CSlot::OpenSession(CK_FLAGS flags, CK_SESSION_HANDLE* phSession, CCallStages& stages) {
  CK_SESSION_HANDLE hSession = CK_INVALID_HANDLE;
  CK_RV rv = CreateSession(flags, &hSession);
  if (rv != CKR_OK) {
    MsgLogError("P11_OUT", "CreateSession() failed!");
    return rv;
  }
  try {
    if ((rv = stages.LockToken()) == CKR_OK) rv = PrepareToken(*this, hSession, stages);
  } catch (...) {
    CloseSession(hSession);
    throw;
  }
  if (rv != CKR_OK && rv != CKR_TOKEN_NOT_PRESENT) {
    CloseSession(hSession);
    return rv;
  }
  if (rv == CKR_OK) *phSession = hSession;
  return rv;
}

CK_RV CSlot::DescribeSession(CK_SESSION_HANDLE hSession, CK_SESSION_INFO* pInfo) {
  std::memset(pInfo, 0, sizeof *pInfo);
  pInfo->slotID = GetSlotID();
  if (GetTokenPtr() != nullptr) GetTokenPtr()->CheckIdleTimeout(true);
  return GetSessionInfo(hSession, pInfo);
}
