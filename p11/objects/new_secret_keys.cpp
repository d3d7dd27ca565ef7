/*
 * Maps a key type to the length rules of a new unwrapped or derived secret key, makes the matching
 * key object, and works out the value length a template asks for.
 */
#include "p11/objects/new_secret_keys.h"

#include "p11/objects/application_template.h"
#include "p11/objects/block_cipher_keys.h"
#include "p11/objects/generic_secret_key.h"
#include "p11/objects/object_kinds.h"
#include "p11/objects/rc4_key_object.h"
#include "p11/objects/token_cipher_keys.h"
#include "qvp11/pkcs11_vendor.h"

namespace {

// Neither fixed nor bounded: a generic secret takes any nonzero CKA_VALUE_LEN.
const SecretKeyKind kGeneric = {CKK_GENERIC_SECRET, 0, 0};
const SecretKeyKind kTyped[] = {
    {CKK_RC2, 0, CRC2KeyObj::MAX_KEY_LEN},
    {CKK_RC4, 0, CRC4KeyObj::MAX_KEY_LEN},
    {CKK_DES, CDESKeyObj::KEY_LEN, 0},
    {CKK_DES2, C2DESKeyObj::KEY_LEN, 0},
    {CKK_DES3, C3DESKeyObj::KEY_LEN, 0},
    {CKK_SSF33, CSSF33KeyObj::KEY_LEN, 0},
    {CKK_SCB2, CSCB2KeyObj::KEY_LEN, 0},
};

const SecretKeyKind* TypedKind(CK_KEY_TYPE keyType) {
  for (const SecretKeyKind& kind : kTyped)
    if (kind.keyType == keyType) return &kind;
  return nullptr;
}

}  // namespace

const SecretKeyKind* UnwrappableSecretKeyKind(CK_KEY_TYPE keyType) { return TypedKind(keyType); }

const SecretKeyKind* DerivableSecretKeyKind(CK_KEY_TYPE keyType) {
  if (keyType == CKK_GENERIC_SECRET) return &kGeneric;
  // SSF33 and SCB2 can be unwrapped but never derived.
  if (keyType == CKK_SSF33 || keyType == CKK_SCB2) return nullptr;
  return TypedKind(keyType);
}

std::unique_ptr<CSecretKeyObj> NewKeyOf(const SecretKeyKind& kind) {
  if (kind.keyType != CKK_GENERIC_SECRET) return MakeSecretKey(kind.keyType);
  auto key = std::make_unique<CGenericSKObj>();
  key->SetObjName("generic secret key");
  return key;
}

// A generic secret with CKA_VALUE_LEN 32 gives 32, with 0 gives CKR_TEMPLATE_INCONSISTENT, and
// without it gives 0; a DES key gives CDESKeyObj::KEY_LEN.
CK_RV RequestedValueLength(const SecretKeyKind& kind, const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount,
                           CK_ULONG* pulLength) {
  *pulLength = kind.ulFixedLength;
  const CK_ATTRIBUTE* pValueLen = nullptr;
  // Any result other than CKR_OK counts as no CKA_VALUE_LEN, leaving the fixed length or 0.
  if (FindAttrInTemplate(pTemplate, ulCount, CKA_VALUE_LEN, &pValueLen) != CKR_OK) return CKR_OK;
  CK_ULONG ulAsked = 0;
  if (ULongOfAttribute(*pValueLen, &ulAsked) != CKR_OK) return CKR_ATTRIBUTE_VALUE_INVALID;
  if (kind.ulFixedLength != 0) return ulAsked == kind.ulFixedLength ? CKR_OK : CKR_TEMPLATE_INCONSISTENT;
  if (ulAsked == 0 || (kind.ulMaxLength != 0 && ulAsked > kind.ulMaxLength)) return CKR_TEMPLATE_INCONSISTENT;
  *pulLength = ulAsked;
  return CKR_OK;
}
