// Random numbers from the token's generator (CP11Session), under the token
// lock with the token's PKI application selected. No login is needed.
#include "p11/api/api_frame.h"
#include "p11/api/twins.h"
#include "p11/session/p11_session.h"

namespace {

template <typename Work>
CK_RV OnToken(CK_SESSION_HANDLE hSession, Work work) {
  CApiFrame frame;
  CK_RV rv;
  if ((rv = frame.EnterSession(hSession)) != CKR_OK || (rv = frame.LockToken()) != CKR_OK) return rv;
  return frame.Run([&] {
    const CK_RV bound = frame.BindPkiApplication();
    return bound != CKR_OK ? bound : work(frame);
  });
}

}  // namespace

CK_RV I_C_SeedRandom(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSeed, CK_ULONG ulSeedLen) {
  return OnToken(hSession, [&](CApiFrame& frame) { return frame.Session()->SeedRandom(pSeed, ulSeedLen); });
}

CK_RV I_C_GenerateRandom(CK_SESSION_HANDLE hSession, CK_BYTE_PTR RandomData, CK_ULONG ulRandomLen) {
  return OnToken(hSession, [&](CApiFrame& frame) {
    return frame.Session()->GenerateRandom(frame.Token(), RandomData, ulRandomLen);
  });
}
