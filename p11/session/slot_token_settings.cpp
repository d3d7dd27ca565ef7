/*
 * Carries slot-level token settings through to the token and tells other processes of each change
 * that the token accepted. When the token holds no container records, the container listing first
 * loads the public objects, and the private ones for a logged-in user.
 */
#include "daemon_protocol/ipc_codes.h"
#include "p11/session/slot.h"
#include "p11/token/crypt_token.h"
#include "runtime/msg_log.h"

namespace {

const char* const kTag = "P11_OUT";

}  // namespace

CK_RV CSlot::SetTokenLabel(const CK_UTF8CHAR (&label)[32]) {
  const CK_RV rv = GetTokenPtr()->SetTokenLabel(label);
  // No notice is sent when the write fails, and the token's code is returned as is.
  if (rv == CKR_OK) NotifyObjectChange(NOTIFY_TOKEN_LABEL_CHANGED);
  return rv;
}

CK_RV CSlot::SetIdleTimeout(uint8_t ucMinutes) {
  if (!GetTokenPtr()->SetIdleTimeout(ucMinutes)) {
    MsgLogError(kTag, "E_SetIdleTimeout() could not write the idle timeout.");
    return CKR_FUNCTION_FAILED;
  }
  NotifyObjectChange(NOTIFY_IDLE_TIMEOUT_CHANGED);
  return CKR_OK;
}

CK_RV CSlot::ListContainers(char* pBuffer, CK_ULONG* pulLength) {
  CCryptToken& token = *GetTokenPtr();
  uint8_t ucRecords = 0;
  if (token.fs_MountStorage(false) == CKR_OK && token.GetContainerFileList(nullptr, &ucRecords) && ucRecords == 0) {
    // A failed load is only logged; the listing below still runs.
    CK_RV rv = PreLoadTokenObjects(CK_INVALID_HANDLE, false);
    if (rv == CKR_OK && IsUserLoggedIn()) rv = PreLoadTokenObjects(CK_INVALID_HANDLE, true);
    if (rv != CKR_OK)
      MsgLogError(kTag, "E_ListContainers() the token objects cannot all be read (0x%lX)",
                  static_cast<unsigned long>(rv));
  }
  return token.ListContainers(pBuffer, pulLength);
}
