// Key generation (key_generation.h). Both twins hold the slot transaction
// and the token lock from before the mechanism is looked at to their end.
#include "p11/api/api_frame.h"
#include "p11/api/twins.h"
#include "p11/session/key_generation.h"
#include "runtime/msg_log.h"

namespace {

// The token object the call needs, taken in its transaction.
CK_RV TokenTaken(const CApiFrame& frame) {
  // Succeeds only when the slot transaction found a token object; a slot without one is logged and
  // answered CKR_TOKEN_NOT_RECOGNIZED.
  if (frame.Token() != nullptr) return CKR_OK;
  MsgLogError("P11_OUT", "invalid pToken pointer!");
  return CKR_TOKEN_NOT_RECOGNIZED;
}

}  // namespace

CK_RV I_C_GenerateKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_ATTRIBUTE_PTR pTemplate,
                      CK_ULONG ulCount, CK_OBJECT_HANDLE_PTR phKey) {
  CApiFrame frame;
  const auto arguments = [&] {
    // A null template passes only as an empty one: null with ulCount 0 is accepted, while null
    // with ulCount 3 is CKR_ARGUMENTS_BAD.
    const bool bBad = pMechanism == nullptr || phKey == nullptr || (pTemplate == nullptr && ulCount != 0);
    return bBad ? CK_RV{CKR_ARGUMENTS_BAD} : CK_RV{CKR_OK};
  };
  return frame.InSessionLocked(
      hSession, arguments, [&] { return TokenTaken(frame); },
      [&] {
        // Only the mechanism type is passed on, so the mechanism's parameter is never read here.
        return GenerateSecretKey(*frame.Slot(), *frame.Session(), frame, pMechanism->mechanism, pTemplate, ulCount,
                                 phKey);
      });
}

CK_RV I_C_GenerateKeyPair(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_ATTRIBUTE_PTR pPublicKeyTemplate,
                          CK_ULONG ulPublicKeyAttributeCount, CK_ATTRIBUTE_PTR pPrivateKeyTemplate,
                          CK_ULONG ulPrivateKeyAttributeCount, CK_OBJECT_HANDLE_PTR phPublicKey,
                          CK_OBJECT_HANDLE_PTR phPrivateKey) {
  CApiFrame frame;
  const auto arguments = [&] {
    // Each template is judged on its own. A null public template with count 0 passes, but the call
    // is still refused if the private template is null with count 2.
    const bool bBad = pMechanism == nullptr || phPublicKey == nullptr || phPrivateKey == nullptr ||
                      (pPublicKeyTemplate == nullptr && ulPublicKeyAttributeCount != 0) ||
                      (pPrivateKeyTemplate == nullptr && ulPrivateKeyAttributeCount != 0);
    return bBad ? CK_RV{CKR_ARGUMENTS_BAD} : CK_RV{CKR_OK};
  };
  return frame.InSessionLocked(
      hSession, arguments, [&] { return TokenTaken(frame); },
      [&] {
        // As for a single key, only the mechanism type reaches the generation.
        return GenerateKeyPair(*frame.Slot(), *frame.Session(), frame, pMechanism->mechanism, pPublicKeyTemplate,
                               ulPublicKeyAttributeCount, pPrivateKeyTemplate, ulPrivateKeyAttributeCount, phPublicKey,
                               phPrivateKey);
      });
}
