// Message digests, computed in the session (CP11Session); the token is not
// involved. They take only the in-process part of the slot transaction:
// nothing they read or write is shared with another process, so they neither
// queue behind other processes' token work nor hold it up.
#include "p11/api/api_frame.h"
#include "p11/api/twins.h"
#include "p11/session/p11_session.h"

CK_RV I_C_DigestInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism) {
  CApiFrame frame;
  return frame.InSessionInProcess(hSession, [&] { return frame.Session()->DigestInit(pMechanism); });
}

CK_RV I_C_Digest(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pDigest,
                 CK_ULONG_PTR pulDigestLen) {
  CApiFrame frame;
  return frame.InSessionInProcess(hSession,
                                  [&] { return frame.Session()->Digest(pData, ulDataLen, pDigest, pulDigestLen); });
}

CK_RV I_C_DigestUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen) {
  CApiFrame frame;
  return frame.InSessionInProcess(hSession, [&] { return frame.Session()->DigestUpdate(pPart, ulPartLen); });
}

CK_RV I_C_DigestFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pDigest, CK_ULONG_PTR pulDigestLen) {
  CApiFrame frame;
  return frame.InSessionInProcess(hSession, [&] { return frame.Session()->DigestFinal(pDigest, pulDigestLen); });
}
