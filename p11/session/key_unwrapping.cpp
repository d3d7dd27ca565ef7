/*
 * Implements both unwrapping paths and the dispatch between them. Each path reads the template's
 * class and key type, then checks the session, and only then takes the token lock, the PKI
 * application and the login through the call's stages, in that order, before it decrypts with the
 * unwrapping key. Decrypted bytes stay in WipedBuffers. The RSA path sets CKA_VALUE from them. The
 * triple-DES path decodes a PKCS#8 RSA key into eight components and, for a key-slot token, saves
 * the key through a pending private half before registering it. UnwrapKey holds a CCardChange
 * while either path runs.
 */
#include "p11/session/key_unwrapping.h"

#include <openssl/core_names.h>
#include <openssl/x509.h>

#include <cstring>
#include <memory>
#include <vector>

#include "p11/session/module_attribute_reads.h"
#include "p11/objects/new_secret_keys.h"
#include "p11/objects/application_template.h"
#include "p11/objects/call_stages.h"
#include "p11/objects/block_cipher_keys.h"
#include "p11/objects/crypto_library.h"
#include "p11/objects/evp_keys.h"
#include "p11/objects/rsa_key_object.h"
#include "p11/objects/token_object_storage.h"
#include "p11/objects/unnamed_private_halves.h"
#include "p11/session/p11_session.h"
#include "p11/session/slot.h"
#include "p11/token/card_change.h"
#include "runtime/wiped_buffer.h"

namespace {

// Deleter that lets a unique_ptr free the decoded PKCS#8 structure on every return of
// DecodeRsaPrivateKeyInfo.
struct Pkcs8Free {
  void operator()(PKCS8_PRIV_KEY_INFO* p) const { PKCS8_PRIV_KEY_INFO_free(p); }
};

// The CK_ULONG value of the template's first entry of that type:
// CKR_TEMPLATE_INCOMPLETE without one, CKR_ATTRIBUTE_VALUE_INVALID for a
// value of another shape.
CK_RV TemplateULong(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount, CK_ATTRIBUTE_TYPE type, CK_ULONG* pulValue) {
  const CK_ATTRIBUTE* pEntry = nullptr;
  const CK_RV rv = FindAttrInTemplate(pTemplate, ulCount, type, &pEntry);
  // FindAttrInTemplate's failure code passes through unchanged, so pEntry is only dereferenced
  // when an entry was found.
  return rv != CKR_OK ? rv : ULongOfAttribute(*pEntry, pulValue);
}

// The session rules for a new object, before anything is decrypted.
CK_RV MayCreate(const CSlot& slot, const CP11Session& session, CObjectBase& object) {
  // The read-only rule is tested first, so a private token object from a read-only session gets
  // CKR_SESSION_READ_ONLY even with no user logged in.
  if (object.IsTokenObj() && !session.IsReadWrite()) return CKR_SESSION_READ_ONLY;
  if (object.IsPrivateObj() && !slot.IsUserLoggedIn()) return CKR_USER_NOT_LOGGED_IN;
  return CKR_OK;
}

// An RSA private key for host decryption takes its numbers from its
// attributes; a key that computes on the token needs none of them.
bool LoadPrivateNumbers(CRSAKeyObj& key) {
  using Setter = bool (CRSAKeyObj::*)(const CObjAttr*);
  // Pairs each attribute type with the member setter that loads it, so one loop covers all eight
  // numbers.
  static const struct {
    CK_ATTRIBUTE_TYPE type;
    Setter set;
  } kNumbers[] = {{CKA_MODULUS, &CRSAKeyObj::SetModulus},
                  {CKA_PUBLIC_EXPONENT, &CRSAKeyObj::SetPublicExponent},
                  {CKA_PRIVATE_EXPONENT, &CRSAKeyObj::SetPrivateExponent},
                  {CKA_PRIME_1, &CRSAKeyObj::SetPrime1},
                  {CKA_PRIME_2, &CRSAKeyObj::SetPrime2},
                  {CKA_EXPONENT_1, &CRSAKeyObj::SetExponent1},
                  {CKA_EXPONENT_2, &CRSAKeyObj::SetExponent2},
                  {CKA_COEFFICIENT, &CRSAKeyObj::SetCoefficient}};
  for (const auto& number : kNumbers) {
    CObjAttr* pAttr = nullptr;
    // An absent or empty attribute is skipped, and the first setter that fails ends the walk with
    // false.
    if (key.GetObjAttrByType(number.type, &pAttr) && pAttr->GetValueLen() != 0 && !(key.*number.set)(pAttr))
      return false;
  }
  return true;
}

// The RSA private key that unwraps, its modulus length, and the plaintext.
CK_RV DecryptWithRsa(CSlot& slot, CK_SESSION_HANDLE hSession, CK_MECHANISM_TYPE mechanism,
                     CK_OBJECT_HANDLE hUnwrappingKey, const CK_BYTE* pWrappedKey, CK_ULONG ulWrappedKeyLen,
                     WipedBuffer& plaintext) {
  // A missing object gives CKR_UNWRAPPING_KEY_HANDLE_INVALID. An object that is not an RSA key, or
  // is an RSA public key, gives CKR_UNWRAPPING_KEY_TYPE_INCONSISTENT.
  CObjectBase* pObject = slot.ObjectForApplication(hUnwrappingKey);
  if (pObject == nullptr) return CKR_UNWRAPPING_KEY_HANDLE_INVALID;
  auto* pKey = dynamic_cast<CRSAKeyObj*>(pObject);
  if (pKey == nullptr || !pKey->IsPrivateKey()) return CKR_UNWRAPPING_KEY_TYPE_INCONSISTENT;
  bool bUnwrap = false;
  // A failed read returns its own code; a false CKA_UNWRAP is refused before any key material is
  // touched.
  CK_RV rv = ReadBoolAttribute(slot, hSession, hUnwrappingKey, CKA_UNWRAP, &bUnwrap);
  if (rv != CKR_OK) return rv;
  if (!bUnwrap) return CKR_KEY_FUNCTION_NOT_PERMITTED;
  WipedBuffer modulus;  // read through the slot, the key material's part is loaded
  if ((rv = ReadAttribute(slot, hSession, hUnwrappingKey, CKA_MODULUS, modulus)) != CKR_OK) return rv;
  // The numbers are loaded only after the modulus read, and before the modulus length is taken
  // from the key.
  if (!LoadPrivateNumbers(*pKey)) return CKR_FUNCTION_FAILED;
  const CK_ULONG ulModulusLen = pKey->GetModulusLen();
  if (ulModulusLen == 0) return CKR_UNWRAPPING_KEY_SIZE_RANGE;
  // The wrapped bytes must be exactly one RSA block: a 2048-bit key takes 256 bytes, and 255 or
  // 257 are refused.
  if (ulWrappedKeyLen != ulModulusLen) return CKR_WRAPPED_KEY_LEN_RANGE;
  if (!plaintext.Allocate(ulModulusLen)) return CKR_HOST_MEMORY;
  // This starts at the buffer's capacity. Decryption sets it to the recovered length, and Resize
  // trims the buffer to it, so a padded block can leave far fewer bytes than the modulus.
  CK_ULONG ulLength = ulModulusLen;
  const bool bDone = mechanism == CKM_RSA_PKCS
                         ? pKey->Decrypt_Pad_PKCS(pWrappedKey, ulWrappedKeyLen, plaintext.Data(), &ulLength)
                         : pKey->Decrypt_Pad_X509(pWrappedKey, ulWrappedKeyLen, plaintext.Data(), &ulLength);
  // DeviceErrorOr lets a card failure report its own code in place of CKR_WRAPPED_KEY_INVALID.
  if (!bDone) return pKey->DeviceErrorOr(CKR_WRAPPED_KEY_INVALID);
  return plaintext.Resize(ulLength) ? CKR_OK : CKR_HOST_MEMORY;
}

// The triple-DES key that unwraps, and the plaintext of whole blocks.
CK_RV DecryptWithDes3(CSlot& slot, CK_SESSION_HANDLE hSession, const uint8_t (&iv)[CBlockCipherKeyObj::BLOCK_LEN],
                      CK_OBJECT_HANDLE hUnwrappingKey, const CK_BYTE* pWrappedKey, CK_ULONG ulWrappedKeyLen,
                      WipedBuffer& plaintext) {
  CObjectBase* pObject = slot.ObjectForApplication(hUnwrappingKey);
  if (pObject == nullptr) return CKR_UNWRAPPING_KEY_HANDLE_INVALID;
  auto* pTwoKey = dynamic_cast<C2DESKeyObj*>(pObject);
  // Both casts are tried; whichever is non-null chooses the SetKey that takes the value.
  auto* pThreeKey = dynamic_cast<C3DESKeyObj*>(pObject);
  if (pTwoKey == nullptr && pThreeKey == nullptr) return CKR_UNWRAPPING_KEY_TYPE_INCONSISTENT;
  bool bUnwrap = false;
  CK_RV rv = ReadBoolAttribute(slot, hSession, hUnwrappingKey, CKA_UNWRAP, &bUnwrap);
  if (rv != CKR_OK) return rv;
  if (!bUnwrap) return CKR_KEY_FUNCTION_NOT_PERMITTED;
  WipedBuffer value;
  if ((rv = ReadAttribute(slot, hSession, hUnwrappingKey, CKA_VALUE, value)) != CKR_OK) return rv;
  const bool bKeyed =
      pTwoKey != nullptr ? pTwoKey->SetKey(value.Data(), value.Size()) : pThreeKey->SetKey(value.Data(), value.Size());
  // A CKA_VALUE length that SetKey refuses is reported as a size problem of the unwrapping key.
  if (!bKeyed) return CKR_UNWRAPPING_KEY_SIZE_RANGE;
  auto* pKey = static_cast<CBlockCipherKeyObj*>(pObject);
  // DecryptCBC gets a writable chain, so the caller's IV is copied rather than handed over.
  uint8_t chain[CBlockCipherKeyObj::BLOCK_LEN];
  std::memcpy(chain, iv, sizeof chain);
  // The caller has already required a non-zero whole number of blocks. The plaintext is as long as
  // the ciphertext, with no padding stripped.
  if (!plaintext.Allocate(ulWrappedKeyLen)) return CKR_HOST_MEMORY;
  return pKey->DecryptCBC(pWrappedKey, plaintext.Data(), ulWrappedKeyLen, chain) ? CKR_OK : CKR_FUNCTION_FAILED;
}

// The eight components of the RSA key a PKCS#8 PrivateKeyInfo holds, in the
// order of kComponentTypes; false when the bytes hold no RSA key.
constexpr CK_ATTRIBUTE_TYPE kComponentTypes[] = {CKA_MODULUS,    CKA_PUBLIC_EXPONENT, CKA_PRIVATE_EXPONENT,
                                                 CKA_PRIME_1,    CKA_PRIME_2,         CKA_EXPONENT_1,
                                                 CKA_EXPONENT_2, CKA_COEFFICIENT};
constexpr size_t kComponentCount = sizeof kComponentTypes / sizeof kComponentTypes[0];

bool DecodeRsaPrivateKeyInfo(const WipedBuffer& der, WipedBuffer (&components)[kComponentCount]) {
  // Parallel to kComponentTypes: index i names the same number in both, so components[i] later
  // lands under kComponentTypes[i].
  static const char* const kNames[kComponentCount] = {OSSL_PKEY_PARAM_RSA_N,         OSSL_PKEY_PARAM_RSA_E,
                                                      OSSL_PKEY_PARAM_RSA_D,         OSSL_PKEY_PARAM_RSA_FACTOR1,
                                                      OSSL_PKEY_PARAM_RSA_FACTOR2,   OSSL_PKEY_PARAM_RSA_EXPONENT1,
                                                      OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1};
  // d2i advances the pointer it is given, so a copy is used and der itself is left alone.
  const unsigned char* p = der.Data();
  const std::unique_ptr<PKCS8_PRIV_KEY_INFO, Pkcs8Free> info(
      d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.Size())));
  if (info == nullptr) return false;
  const PkeyPtr key(EVP_PKCS82PKEY_ex(info.get(), ModuleLibCtx(), nullptr));
  // A well-formed PKCS#8 structure of another algorithm is also refused here.
  if (key == nullptr || !EVP_PKEY_is_a(key.get(), "RSA")) return false;
  for (size_t i = 0; i < kComponentCount; ++i) {
    const BignumPtr number = ComponentOf(key.get(), kNames[i]);
    // Any missing or empty number rejects the whole key, so a key without all eight components
    // fails.
    if (number == nullptr || !BytesOf(number.get(), components[i]) || components[i].Empty()) return false;
  }
  return true;
}

}  // namespace

CK_RV UnwrapSecretKeyWithRsa(CSlot& slot, CP11Session& session, CCallStages& stages, CK_MECHANISM_TYPE mechanism,
                             CK_OBJECT_HANDLE hUnwrappingKey, const CK_BYTE* pWrappedKey, CK_ULONG ulWrappedKeyLen,
                             const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount, CK_OBJECT_HANDLE* phKey) {
  const CK_SESSION_HANDLE hSession = session.GetHandle();
  CK_ULONG objectClass = 0, keyType = 0;
  CK_RV rv = TemplateULong(pTemplate, ulCount, CKA_CLASS, &objectClass);
  // Another class turns into CKR_TEMPLATE_INCOMPLETE, and the key type is read only once the class
  // has passed.
  if (rv == CKR_OK && objectClass != CKO_SECRET_KEY) rv = CKR_TEMPLATE_INCOMPLETE;
  if (rv == CKR_OK) rv = TemplateULong(pTemplate, ulCount, CKA_KEY_TYPE, &keyType);
  if (rv != CKR_OK) return rv;
  const SecretKeyKind* pKind = UnwrappableSecretKeyKind(keyType);
  if (pKind == nullptr) return CKR_ATTRIBUTE_VALUE_INVALID;
  CK_ULONG ulValueLen = 0;
  // A zero length means neither the template nor the kind fixes one. Raw RSA has nothing that
  // marks where the value ends, so CKM_RSA_X_509 needs the length before decrypting.
  if ((rv = RequestedValueLength(*pKind, pTemplate, ulCount, &ulValueLen)) != CKR_OK) return rv;
  if (mechanism == CKM_RSA_X_509 && ulValueLen == 0) return CKR_TEMPLATE_INCOMPLETE;

  std::unique_ptr<CSecretKeyObj> key = NewKeyOf(*pKind);
  key->SetSessionHandle(hSession);
  key->SetToken(slot.GetObjectStorage());
  if (!key->InitObject()) return CKR_TEMPLATE_INCONSISTENT;
  // ModifyObject must come before MayCreate, because the token and private flags it tests come
  // from the template. The chain stops at the first failure, so the stages only run once the
  // template and session rules have passed.
  if ((rv = key->ModifyObject(pTemplate, ulCount)) != CKR_OK || (rv = MayCreate(slot, session, *key)) != CKR_OK ||
      (rv = stages.LockToken()) != CKR_OK ||
      (rv = stages.BindPkiApplication(CCallStages::PkiFailure::kNotRecognized)) != CKR_OK ||
      (rv = stages.CheckLogin(CCallStages::Login::kOptional)) != CKR_OK)
    return rv;

  WipedBuffer plaintext;
  rv = DecryptWithRsa(slot, hSession, mechanism, hUnwrappingKey, pWrappedKey, ulWrappedKeyLen, plaintext);
  if (rv != CKR_OK) return rv;
  const uint8_t* pValue = plaintext.Data();
  // Raw: the value is the block's rightmost bytes. For example, a 256-byte block and a 16-byte
  // value move pValue 240 bytes in.
  if (mechanism == CKM_RSA_X_509) {
    if (ulValueLen > plaintext.Size()) return CKR_WRAPPED_KEY_INVALID;
    pValue += plaintext.Size() - ulValueLen;
  } else if (ulValueLen == 0) {
    ulValueLen = plaintext.Size();
    if (ulValueLen == 0 || (pKind->ulMaxLength != 0 && ulValueLen > pKind->ulMaxLength)) return CKR_WRAPPED_KEY_INVALID;
  } else if (ulValueLen != plaintext.Size()) {
    return CKR_WRAPPED_KEY_INVALID;
  }
  // CK_ATTRIBUTE's pValue is non-const, hence the cast. The entries point into plaintext and at
  // ulValueLen, both of which stay alive until the call returns.
  CK_ATTRIBUTE value[] = {{CKA_VALUE, const_cast<uint8_t*>(pValue), ulValueLen},
                          {CKA_VALUE_LEN, &ulValueLen, sizeof ulValueLen}};
  if ((rv = key->SetObjectAttrsInternal(value, 2)) != CKR_OK) return rv;
  if (!key->SetKeyOrigin(CKeyObject::KeyOrigin::kImported)) return CKR_GENERAL_ERROR;
  // Registration takes the object; *phKey is written there.
  return slot.AddNewObjToList(hSession, std::move(key), phKey);
}

CK_RV UnwrapRsaKeyWithDes3(CSlot& slot, CP11Session& session, CCallStages& stages, const CK_MECHANISM& mechanism,
                           CK_OBJECT_HANDLE hUnwrappingKey, const CK_BYTE* pWrappedKey, CK_ULONG ulWrappedKeyLen,
                           const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount, CK_OBJECT_HANDLE* phKey) {
  const CK_SESSION_HANDLE hSession = session.GetHandle();
  uint8_t iv[CBlockCipherKeyObj::BLOCK_LEN];
  // The parameter must be exactly one block, copied out before the template is read.
  if (mechanism.pParameter == nullptr || mechanism.ulParameterLen != sizeof iv) return CKR_MECHANISM_PARAM_INVALID;
  std::memcpy(iv, mechanism.pParameter, sizeof iv);
  CK_ULONG objectClass = 0, keyType = 0;
  const CK_ATTRIBUTE* pToken = nullptr;
  CK_RV rv = TemplateULong(pTemplate, ulCount, CKA_CLASS, &objectClass);
  if (rv == CKR_OK) rv = TemplateULong(pTemplate, ulCount, CKA_KEY_TYPE, &keyType);
  // A missing CKA_TOKEN returns FindAttrInTemplate's code; only a present one is examined below.
  if (rv == CKR_OK) rv = FindAttrInTemplate(pTemplate, ulCount, CKA_TOKEN, &pToken);
  if (rv != CKR_OK) return rv;
  // Only a one-byte, non-zero value counts as true. A null or wider value is refused as
  // inconsistent.
  const bool bTokenTrue =
      pToken->pValue != nullptr && pToken->ulValueLen == 1 && *static_cast<const CK_BBOOL*>(pToken->pValue) != CK_FALSE;
  if (objectClass != CKO_PRIVATE_KEY || keyType != CKK_RSA || !bTokenTrue) return CKR_TEMPLATE_INCONSISTENT;
  // Every key made here is a token object, so a read-only session is refused outright, before the
  // lock.
  if (!session.IsReadWrite()) return CKR_SESSION_READ_ONLY;
  // For example, 1200 bytes (150 blocks) pass, while 1201 or 0 are refused.
  if (ulWrappedKeyLen == 0 || ulWrappedKeyLen % CBlockCipherKeyObj::BLOCK_LEN != 0) return CKR_WRAPPED_KEY_LEN_RANGE;
  if ((rv = stages.LockToken()) != CKR_OK ||
      (rv = stages.BindPkiApplication(CCallStages::PkiFailure::kNotRecognized)) != CKR_OK ||
      (rv = stages.CheckLogin(CCallStages::Login::kDemanded)) != CKR_OK)
    return rv;

  WipedBuffer plaintext;
  rv = DecryptWithDes3(slot, hSession, iv, hUnwrappingKey, pWrappedKey, ulWrappedKeyLen, plaintext);
  if (rv != CKR_OK) return rv;
  // The entries built below point into these buffers, so they must outlive ModifyObject; they are
  // wiped when the function ends.
  WipedBuffer components[kComponentCount];
  if (!DecodeRsaPrivateKeyInfo(plaintext, components)) return CKR_WRAPPED_KEY_INVALID;

  // What the application gave of these types, then the key's components.
  static constexpr CK_ATTRIBUTE_TYPE kTaken[] = {CKA_CLASS, CKA_TOKEN, CKA_PRIVATE, CKA_LABEL,   CKA_KEY_TYPE,
                                                 CKA_ID,    CKA_LOCAL, CKA_SUBJECT, CKA_DECRYPT, CKA_SIGN};
  std::vector<CK_ATTRIBUTE> entries;
  // Only the first entry of each listed type is kept, and the types are taken in the list's order.
  for (const CK_ATTRIBUTE_TYPE type : kTaken) {
    const CK_ATTRIBUTE* pEntry = nullptr;
    if (FindAttrInTemplate(pTemplate, ulCount, type, &pEntry) == CKR_OK) entries.push_back(*pEntry);
  }
  // The components come after the application's entries, and key-component entries of the template
  // are never copied, so the decoded key always supplies them.
  for (size_t i = 0; i < kComponentCount; ++i)
    entries.push_back({kComponentTypes[i], components[i].Data(), components[i].Size()});

  auto key = std::make_unique<CRSAKeyObj>(true);
  key->SetObjName("RSA PriKey");
  key->SetSessionHandle(hSession);
  key->SetToken(slot.GetObjectStorage());
  if (!key->InitObject()) return CKR_TEMPLATE_INCONSISTENT;
  if ((rv = key->ModifyObject(entries.data(), entries.size())) != CKR_OK) return rv;
  // Set after ModifyObject, so it overrides whatever CKA_PRIVATE the template gave.
  key->SetObjPrivateAttr(true);
  if (!key->SetKeyOrigin(CKeyObject::KeyOrigin::kImported)) return CKR_GENERAL_ERROR;
  // A token that does not keep RSA keys in key slots only registers the object.
  if (!key->IsKeySlotToken()) return slot.AddNewObjToList(hSession, std::move(key), phKey);
  if ((rv = key->ChooseImportKeySlot()) != CKR_OK) return rv;
  // The key the slot takes stays there only named (unnamed_private_halves.h).
  CPendingPrivateHalf pending(slot.GetObjectStorage(), key->GetKID());
  // On a failed save or registration, Abandon receives the failure code and its result is
  // returned. Named is reached only after registration succeeded.
  if ((rv = key->SaveRSAKey(&pending)) != CKR_OK ||
      (rv = slot.AddNewObjToList(hSession, std::move(key), phKey)) != CKR_OK)
    return pending.Abandon(rv);
  pending.Named();
  return CKR_OK;
}

CK_RV UnwrapKey(CSlot& slot, CP11Session& session, CCallStages& stages, const CK_MECHANISM& mechanism,
                CK_OBJECT_HANDLE hUnwrappingKey, const CK_BYTE* pWrappedKey, CK_ULONG ulWrappedKeyLen,
                const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount, CK_OBJECT_HANDLE* phKey) {
  // Constructed before either path runs and held until the chosen path returns.
  const CCardChange change(slot.GetTokenPtr());
  switch (mechanism.mechanism) {
    case CKM_RSA_PKCS:
    case CKM_RSA_X_509:
      return UnwrapSecretKeyWithRsa(slot, session, stages, mechanism.mechanism, hUnwrappingKey, pWrappedKey,
                                    ulWrappedKeyLen, pTemplate, ulCount, phKey);
    case CKM_DES3_CBC:
      return UnwrapRsaKeyWithDes3(slot, session, stages, mechanism, hUnwrappingKey, pWrappedKey, ulWrappedKeyLen,
                                  pTemplate, ulCount, phKey);
    // Other mechanisms are refused before any template, session or token work.
    default:
      return CKR_MECHANISM_INVALID;
  }
}
