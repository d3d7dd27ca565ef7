// Random numbers from the token's generator (CP11Session), under the token
// lock with the token's PKI application selected. No login is needed.
#include "p11/api/api_frame.h"
#include "p11/api/twins.h"
#include "p11/session/p11_session.h"

CK_RV I_C_SeedRandom(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSeed, CK_ULONG ulSeedLen) {
  CApiFrame frame;
  return frame.InSessionOnToken(hSession, CApiFrame::NoChecks,
                                [&] { return frame.Session()->SeedRandom(pSeed, ulSeedLen); });
}

CK_RV I_C_GenerateRandom(CK_SESSION_HANDLE hSession, CK_BYTE_PTR RandomData, CK_ULONG ulRandomLen) {
  CApiFrame frame;
  return frame.InSessionOnToken(hSession, CApiFrame::NoChecks, [&] {
    return frame.Session()->GenerateRandom(frame.Token(), RandomData, ulRandomLen);
  });
}
