// The session's encryption and decryption: starting them with a key of the
// slot's table, and their one-part, update and final steps. The cipher work
// is CCipherOperation's.
#include <memory>

#include "p11/objects/object_base.h"
#include "p11/session/cipher_operation.h"
#include "p11/session/p11_session.h"
#include "p11/session/slot.h"
#include "p11/token/crypt_token.h"
#include "runtime/msg_log.h"

namespace {

// Tag for this file's error logs. The null-token message below uses its own tag.
const char* const kTag = "P11_IN";

}  // namespace

// Shared by EncryptInit and DecryptInit. The steps run in this order: find the key, get the token,
// check admission, end the previous operation of this kind, re-prove the PIN for a private key,
// mount the key's storage, start the cipher, then check the usage attribute. The new operation is
// stored and activated only after all of them pass, so a failure after EndOperation leaves none of
// this kind running.
CK_RV CP11Session::CipherInit(Operation op, CSlot& slot, const CK_MECHANISM* pMechanism, CK_OBJECT_HANDLE hKey,
                              CK_ATTRIBUTE_TYPE usage) {
  if (pMechanism == nullptr) return CKR_ARGUMENTS_BAD;
  CObjectBase* pKey = slot.ObjectForApplication(hKey);
  if (pKey == nullptr) return CKR_KEY_HANDLE_INVALID;
  CCryptToken* pToken = slot.GetTokenPtr();
  if (pToken == nullptr) {
    MsgLogError("P11_OUT", "invalid pToken pointer!");
    return CKR_GENERAL_ERROR;
  }
  if (!Admits(op)) return CKR_OPERATION_ACTIVE;
  EndOperation(op);

  const bool bPrivate = pKey->IsPrivateObj();
  // Only a private key needs the user PIN proved again. A public key passes straight to mounting.
  const CK_RV proved = bPrivate ? pToken->ReVerifyUPin() : CKR_OK;
  // A PIN the card refused ended the login: the key is gone with it.
  if (proved != CKR_OK) return slot.IsUserLoggedIn() ? proved : CKR_KEY_HANDLE_INVALID;
  // The private or public volume is chosen to match the key, so that its parts can be read during
  // Start.
  const CK_RV mounted = pToken->fs_MountStorage(bPrivate);
  if (mounted != CKR_OK) {
    MsgLogError(kTag, "Can not locate storage!");
    return mounted;
  }

  auto operation = std::make_unique<CCipherOperation>(op == OP_ENCRYPT ? CCipherOperation::Direction::kEncrypt
                                                                        : CCipherOperation::Direction::kDecrypt);
  // A part of the key the card failed to give is a device error, not a key
  // that cannot be used.
  const uint32_t ulFailedBefore = pToken->FailedCommands();
  const CK_RV rv = operation->Start(*pToken, *pMechanism, pKey);
  // The failure count taken before Start lets ReadFailure weigh only the card commands that failed
  // during Start. Results other than CKR_GENERAL_ERROR pass through unchanged.
  if (rv != CKR_OK) return rv == CKR_GENERAL_ERROR ? pToken->ReadFailure(ulFailedBefore, rv) : rv;
  CObjAttr* pUsage = nullptr;
  // A key lacking the usage attribute is refused. The refusal goes through ReadFailure too, since
  // reading that attribute may have needed the card.
  if (!pKey->GetObjAttrByType(usage, &pUsage)) return pToken->ReadFailure(ulFailedBefore, CKR_KEY_FUNCTION_NOT_PERMITTED);
  if (!pUsage->GetBoolValue()) return CKR_KEY_FUNCTION_NOT_PERMITTED;
  // Until this point the operation lived only in the local unique_ptr, so an early return discards
  // it.
  Cipher(op) = std::move(operation);
  SetActive(op);
  return CKR_OK;
}

CK_RV CP11Session::EncryptInit(CSlot& slot, const CK_MECHANISM* pMechanism, CK_OBJECT_HANDLE hKey,
                               CK_ATTRIBUTE_TYPE usage) {
  return CipherInit(OP_ENCRYPT, slot, pMechanism, hKey, usage);
}

CK_RV CP11Session::DecryptInit(CSlot& slot, const CK_MECHANISM* pMechanism, CK_OBJECT_HANDLE hKey,
                               CK_ATTRIBUTE_TYPE usage) {
  return CipherInit(OP_DECRYPT, slot, pMechanism, hKey, usage);
}

template <typename Step>
CK_RV CP11Session::CipherStep(Operation op, bool bLastStep, const CK_BYTE* pOut, Step step) {
  CCipherOperation* pOperation = Cipher(op).get();
  if (pOperation == nullptr) return NotRunning(op);
  const CK_RV rv = step(*pOperation);
  // A step of several parts that the mechanism does not run leaves the
  // operation to its one-part step.
  const bool bOnePartLeft = rv == CKR_FUNCTION_NOT_SUPPORTED && pOperation->IsOnePartOnly();
  const bool bGoesOn =
      rv == CKR_BUFFER_TOO_SMALL || bOnePartLeft || (rv == CKR_OK && (!bLastStep || pOut == nullptr));
  if (!bGoesOn) EndOperation(op);
  return rv;
}

CK_RV CP11Session::Encrypt(const CK_BYTE* pData, CK_ULONG ulDataLen, CK_BYTE* pEncryptedData,
                           CK_ULONG* pulEncryptedDataLen) {
  // The lambda captures the arguments by reference. It runs only inside CipherStep, before
  // CipherStep returns.
  return CipherStep(OP_ENCRYPT, true, pEncryptedData, [&](CCipherOperation& operation) {
    return operation.Single(pData, ulDataLen, pEncryptedData, pulEncryptedDataLen);
  });
}

CK_RV CP11Session::EncryptUpdate(const CK_BYTE* pPart, CK_ULONG ulPartLen, CK_BYTE* pEncryptedPart,
                                 CK_ULONG* pulEncryptedPartLen) {
  // bLastStep is false, so a successful update keeps the operation even when it wrote output.
  return CipherStep(OP_ENCRYPT, false, pEncryptedPart, [&](CCipherOperation& operation) {
    return operation.Update(pPart, ulPartLen, pEncryptedPart, pulEncryptedPartLen);
  });
}

CK_RV CP11Session::EncryptFinal(CK_BYTE* pLastEncryptedPart, CK_ULONG* pulLastEncryptedPartLen) {
  return CipherStep(OP_ENCRYPT, true, pLastEncryptedPart, [&](CCipherOperation& operation) {
    return operation.Final(pLastEncryptedPart, pulLastEncryptedPartLen);
  });
}

CK_RV CP11Session::Decrypt(const CK_BYTE* pEncryptedData, CK_ULONG ulEncryptedDataLen, CK_BYTE* pData,
                           CK_ULONG* pulDataLen) {
  return CipherStep(OP_DECRYPT, true, pData, [&](CCipherOperation& operation) {
    return operation.Single(pEncryptedData, ulEncryptedDataLen, pData, pulDataLen);
  });
}

CK_RV CP11Session::DecryptUpdate(const CK_BYTE* pEncryptedPart, CK_ULONG ulEncryptedPartLen, CK_BYTE* pPart,
                                 CK_ULONG* pulPartLen) {
  return CipherStep(OP_DECRYPT, false, pPart, [&](CCipherOperation& operation) {
    return operation.Update(pEncryptedPart, ulEncryptedPartLen, pPart, pulPartLen);
  });
}

CK_RV CP11Session::DecryptFinal(CK_BYTE* pLastPart, CK_ULONG* pulLastPartLen) {
  return CipherStep(OP_DECRYPT, true, pLastPart, [&](CCipherOperation& operation) {
    return operation.Final(pLastPart, pulLastPartLen);
  });
}
