/*
 * Wraps a secret key for C_WrapKey by encrypting its value under an RSA public key.
 * CheckWrappingKey checks the wrapping key and yields its modulus length. ValueToWrap checks the
 * key to wrap and reads its value into a WipedBuffer. WrapSecretKey runs both before it handles
 * any length or buffer, so a bad key is reported even to a length query, and then encrypts with
 * PKCS#1 v1.5 padding or raw.
 */
#include "p11/session/key_wrapping.h"

#include "p11/session/module_attribute_reads.h"
#include "p11/objects/rsa_key_object.h"
#include "p11/session/slot.h"
#include "runtime/wiped_buffer.h"

namespace {

// PKCS#1 v1.5 padding takes at least 11 bytes of a block.
constexpr CK_ULONG kPkcs1Overhead = 11;

// The wrapping key, its use for wrapping allowed, and its modulus length.
CK_RV CheckWrappingKey(CSlot& slot, CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hWrappingKey,
                       CK_ULONG* pulModulusLen) {
  CObjectBase* pObject = slot.ObjectForApplication(hWrappingKey);
  if (pObject == nullptr) return CKR_WRAPPING_KEY_HANDLE_INVALID;
  auto* pKey = dynamic_cast<CRSAKeyObj*>(pObject);
  // A private RSA object is refused as the wrong type, because only the public half is used to
  // encrypt the value.
  if (pKey == nullptr || pKey->IsPrivateKey()) return CKR_WRAPPING_KEY_TYPE_INCONSISTENT;
  bool bWrap = false;
  CK_RV rv = ReadBoolAttribute(slot, hSession, hWrappingKey, CKA_WRAP, &bWrap);
  if (rv != CKR_OK) return rv;
  if (!bWrap) return CKR_KEY_FUNCTION_NOT_PERMITTED;
  // Read through the slot, the modulus's part is loaded for the key's numbers.
  WipedBuffer modulus;
  if ((rv = ReadAttribute(slot, hSession, hWrappingKey, CKA_MODULUS, modulus)) != CKR_OK) return rv;
  *pulModulusLen = pKey->GetModulusLen();
  return *pulModulusLen != 0 ? CKR_OK : CKR_WRAPPING_KEY_SIZE_RANGE;
}

// The value of the key to wrap, once it is known to be a wrappable key.
CK_RV ValueToWrap(CSlot& slot, CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hKey, WipedBuffer& value) {
  if (slot.ObjectForApplication(hKey) == nullptr) return CKR_KEY_HANDLE_INVALID;
  CK_ULONG objectClass = 0;
  CK_RV rv = ReadULongAttribute(slot, hSession, hKey, CKA_CLASS, &objectClass);
  if (rv != CKR_OK) return rv;
  if (objectClass != CKO_SECRET_KEY) return CKR_KEY_NOT_WRAPPABLE;
  bool bExtractable = false;
  if ((rv = ReadBoolAttribute(slot, hSession, hKey, CKA_EXTRACTABLE, &bExtractable)) != CKR_OK) return rv;
  if (!bExtractable) return CKR_KEY_UNEXTRACTABLE;
  if ((rv = ReadAttribute(slot, hSession, hKey, CKA_VALUE, value)) != CKR_OK) return rv;
  return value.Empty() ? CKR_KEY_NOT_WRAPPABLE : CKR_OK;
}

}  // namespace

CK_RV WrapSecretKey(CSlot& slot, CK_SESSION_HANDLE hSession, CK_MECHANISM_TYPE mechanism, CK_OBJECT_HANDLE hWrappingKey,
                    CK_OBJECT_HANDLE hKey, CK_BYTE_PTR pWrappedKey, CK_ULONG_PTR pulWrappedKeyLen) {
  CK_ULONG ulModulusLen = 0;
  CK_RV rv = CheckWrappingKey(slot, hSession, hWrappingKey, &ulModulusLen);
  if (rv != CKR_OK) return rv;
  WipedBuffer value;
  if ((rv = ValueToWrap(slot, hSession, hKey, value)) != CKR_OK) return rv;
  const bool bPadded = mechanism == CKM_RSA_PKCS;
  // With padding the value needs 11 bytes of room, and raw it must stay below the modulus. For a
  // 128-byte modulus, CKM_RSA_PKCS takes up to 117 bytes and the raw mechanism up to 127.
  if (bPadded ? value.Size() + kPkcs1Overhead > ulModulusLen : value.Size() >= ulModulusLen) return CKR_KEY_SIZE_RANGE;

  // The wrapped length reported to a length query is the modulus length.
  if (pWrappedKey == nullptr) {
    *pulWrappedKeyLen = ulModulusLen;
    return CKR_OK;
  }
  if (*pulWrappedKeyLen < ulModulusLen) {
    *pulWrappedKeyLen = ulModulusLen;
    return CKR_BUFFER_TOO_SMALL;
  }
  // CheckWrappingKey has already found a CRSAKeyObj under this handle, which the static_cast
  // relies on.
  auto* pWrappingKey = static_cast<CRSAKeyObj*>(slot.FindObject(hWrappingKey));
  // Starts as the caller's capacity; the encryption leaves the written length in it, and that is
  // what the caller gets back.
  CK_ULONG ulLength = *pulWrappedKeyLen;
  const bool bDone = bPadded ? pWrappingKey->Encrypt_Pad_PKCS(value.Data(), value.Size(), pWrappedKey, &ulLength)
                             : pWrappingKey->Encrypt_Pad_X509(value.Data(), value.Size(), pWrappedKey, &ulLength);
  if (!bDone) return CKR_FUNCTION_FAILED;
  *pulWrappedKeyLen = ulLength;
  return CKR_OK;
}
