// The session's signing and verification, with and without recovery.
#include <cstring>
#include <memory>

#include "p11/objects/digest_object.h"
#include "p11/objects/dsa_key_object.h"
#include "p11/objects/rsa_key_object.h"
#include "p11/session/key_usage.h"
#include "p11/session/p11_session.h"
#include "p11/session/slot.h"
#include "p11/token/crypt_token.h"
#include "p11/token/mechanism_table.h"
#include "runtime/msg_log.h"

namespace {

// Tag for this file's error logs.
const char* const kTag = "P11_IN";
// The largest RSA modulus the module signs and verifies with: 2048 bits.
constexpr CK_ULONG kMaxModulusLen = 256;
// PKCS#1 v1.5 padding takes at least 11 bytes of a block.
constexpr CK_ULONG kPkcs1Overhead = 11;

// The mechanisms that hash the data before signing. Only these accept Update and Final parts.
bool IsHashMechanism(CK_MECHANISM_TYPE mechanism) {
  return mechanism == CKM_MD2_RSA_PKCS || mechanism == CKM_MD5_RSA_PKCS || mechanism == CKM_SHA1_RSA_PKCS;
}

// The raw RSA mechanisms. These are the only ones allowed with recovery, and they sign or verify
// the caller's data without hashing it.
bool IsRecoveringMechanism(CK_MECHANISM_TYPE mechanism) {
  return mechanism == CKM_RSA_PKCS || mechanism == CKM_RSA_X_509;
}

// Any mechanism other than the two named here gives SHA-1, so only a hash mechanism should be
// passed in. Finish then checks that the digest length agrees with the mechanism.
std::unique_ptr<CDigestObj> NewDigestFor(CK_MECHANISM_TYPE mechanism) {
  switch (mechanism) {
    case CKM_MD2_RSA_PKCS: return std::make_unique<CMD2Obj>();
    case CKM_MD5_RSA_PKCS: return std::make_unique<CMD5Obj>();
    default: return std::make_unique<CSHA1Obj>();
  }
}

// The PKCS #1 DigestInfo of a hash mechanism, built in the call that signs
// or verifies: the DER prefix of its algorithm, then the hash.
class CDigestInfo {
 public:
  // The digest's result behind the mechanism's prefix; false when the
  // digest fails or is not the mechanism's.
  bool Finish(CK_MECHANISM_TYPE mechanism, CDigestObj& digest) {
    // The prefixes are copied verbatim ahead of the hash. The MD2 and MD5 tables hold the same
    // count of bytes, which is why sizeof kMd2 serves for both below.
    static const uint8_t kMd2[] = {0x30, 0x20, 0x30, 0x0c, 0x06, 0x08, 0x2a, 0x86, 0x48,
                                   0x86, 0xf7, 0x0d, 0x02, 0x02, 0x05, 0x00, 0x04, 0x10};
    static const uint8_t kMd5[] = {0x30, 0x20, 0x30, 0x0c, 0x06, 0x08, 0x2a, 0x86, 0x48,
                                   0x86, 0xf7, 0x0d, 0x02, 0x05, 0x05, 0x00, 0x04, 0x10};
    static const uint8_t kSha1[] = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e,
                                    0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14};
    const uint8_t* pPrefix = kSha1;
    size_t prefixLength = sizeof kSha1;
    size_t hashLength = 20;
    if (mechanism != CKM_SHA1_RSA_PKCS) {
      pPrefix = mechanism == CKM_MD2_RSA_PKCS ? kMd2 : kMd5;
      prefixLength = sizeof kMd2;
      hashLength = 16;
    }
    // A digest whose length is not the mechanism's returns false before anything is copied.
    if (digest.GetDigestLength() != hashLength) return false;
    std::memcpy(m_Bytes, pPrefix, prefixLength);
    m_Length = prefixLength + hashLength;
    // The hash is written directly behind the prefix in m_Bytes.
    return digest.Final(m_Bytes + prefixLength) == 1;
  }
  // Hashes the data in one part first.
  bool OfData(CK_MECHANISM_TYPE mechanism, const CK_BYTE* pData, CK_ULONG ulDataLen) {
    const std::unique_ptr<CDigestObj> digest = NewDigestFor(mechanism);
    // The steps short-circuit: Update runs only after a successful Init, and Finish only after a
    // successful Update.
    return digest->Init() == 1 && digest->Update(pData, ulDataLen) == 1 && Finish(mechanism, *digest);
  }
  const uint8_t* Data() const { return m_Bytes; }
  CK_ULONG Size() const { return m_Length; }

 private:
  // 35 bytes is the longest result: the SHA-1 prefix of 15 bytes plus a 20-byte hash. MD2 and MD5
  // use 18 + 16 = 34.
  uint8_t m_Bytes[35] = {};
  size_t m_Length = 0;
};

// The length convention for an output of ulNeeded bytes: true when pOut has
// room; otherwise the length is written back and *pRv is the answer (CKR_OK
// for a length query, CKR_BUFFER_TOO_SMALL for too little room).
bool HasRoom(const CK_BYTE* pOut, CK_ULONG* pulOutLen, CK_ULONG ulNeeded, CK_RV* pRv) {
  // Example: ulNeeded 128 with a buffer and *pulOutLen 64 returns false, sets *pRv to
  // CKR_BUFFER_TOO_SMALL and writes 128 back.
  if (pOut != nullptr && *pulOutLen >= ulNeeded) return true;
  *pRv = pOut == nullptr ? CKR_OK : CKR_BUFFER_TOO_SMALL;
  *pulOutLen = ulNeeded;
  return false;
}

// One number of a key: the attribute that holds it and the key's setter.
template <typename Key>
struct KeyNumber {
  CK_ATTRIBUTE_TYPE type;
  // Attribute name used only in the log message.
  const char* szType;
  // Setter that takes the attribute into the key. A false result fails the load.
  bool (Key::*set)(const CObjAttr*);
};

// Reads the key's attributes (their parts from the mounted volume when not
// loaded) into its numbers; false at the first that cannot be read or held.
template <typename Key, size_t N>
bool LoadNumbers(Key& key, const KeyNumber<Key> (&numbers)[N], bool bLogMissing) {
  // Numbers load in table order. The first failure stops the loop, leaving the numbers before it
  // already set on the key.
  for (const KeyNumber<Key>& number : numbers) {
    CObjAttr* pAttr = nullptr;
    if (!key.GetObjAttrByType(number.type, &pAttr) || !(key.*number.set)(pAttr)) {
      // Only the DSA path asks for this log. The RSA loads pass false.
      if (bLogMissing) MsgLogError(kTag, "oIt->second->GetObjAttrByType(%s)!", number.szType);
      return false;
    }
  }
  return true;
}

// Verifying with RSA needs only modulus and public exponent. Signing off the card loads all eight
// numbers of the private table.
const KeyNumber<CRSAKeyObj> kRsaPublicNumbers[] = {
    {CKA_MODULUS, "CKA_MODULUS", &CRSAKeyObj::SetModulus},
    {CKA_PUBLIC_EXPONENT, "CKA_PUBLIC_EXPONENT", &CRSAKeyObj::SetPublicExponent},
};
const KeyNumber<CRSAKeyObj> kRsaPrivateNumbers[] = {
    {CKA_MODULUS, "CKA_MODULUS", &CRSAKeyObj::SetModulus},
    {CKA_PUBLIC_EXPONENT, "CKA_PUBLIC_EXPONENT", &CRSAKeyObj::SetPublicExponent},
    {CKA_PRIVATE_EXPONENT, "CKA_PRIVATE_EXPONENT", &CRSAKeyObj::SetPrivateExponent},
    {CKA_PRIME_1, "CKA_PRIME_1", &CRSAKeyObj::SetPrime1},
    {CKA_PRIME_2, "CKA_PRIME_2", &CRSAKeyObj::SetPrime2},
    {CKA_EXPONENT_1, "CKA_EXPONENT_1", &CRSAKeyObj::SetExponent1},
    {CKA_EXPONENT_2, "CKA_EXPONENT_2", &CRSAKeyObj::SetExponent2},
    {CKA_COEFFICIENT, "CKA_COEFFICIENT", &CRSAKeyObj::SetCoefficient},
};
// The public and private DSA tables differ only in which setter receives CKA_VALUE.
const KeyNumber<CDSAKeyObj> kDsaPublicNumbers[] = {
    {CKA_PRIME, "CKA_PRIME", &CDSAKeyObj::SetPrime},
    {CKA_SUBPRIME, "CKA_SUBPRIME", &CDSAKeyObj::SetSubprime},
    {CKA_BASE, "CKA_BASE", &CDSAKeyObj::SetBase},
    {CKA_VALUE, "CKA_VALUE", &CDSAKeyObj::SetPublicValue},
};
const KeyNumber<CDSAKeyObj> kDsaPrivateNumbers[] = {
    {CKA_PRIME, "CKA_PRIME", &CDSAKeyObj::SetPrime},
    {CKA_SUBPRIME, "CKA_SUBPRIME", &CDSAKeyObj::SetSubprime},
    {CKA_BASE, "CKA_BASE", &CDSAKeyObj::SetBase},
    {CKA_VALUE, "CKA_VALUE", &CDSAKeyObj::SetPrivateValue},
};

}  // namespace

// ------------------------------------------------------------------- Inits

CK_RV CP11Session::SignInit(CSlot& slot, const CK_MECHANISM* pMechanism, CK_OBJECT_HANDLE hKey) {
  // Usage is checked before SignatureInit, so a refused key returns before the running operation
  // is touched.
  const CK_RV rv = CheckKeyUsage(slot, slot.GetTokenPtr(), hKey, CKA_SIGN);
  return rv != CKR_OK ? rv : SignatureInit(OP_SIGN, slot, pMechanism, hKey, false);
}

// Same as SignInit but checks CKA_SIGN_RECOVER and passes bRecover true.
CK_RV CP11Session::SignRecoverInit(CSlot& slot, const CK_MECHANISM* pMechanism, CK_OBJECT_HANDLE hKey) {
  const CK_RV rv = CheckKeyUsage(slot, slot.GetTokenPtr(), hKey, CKA_SIGN_RECOVER);
  return rv != CKR_OK ? rv : SignatureInit(OP_SIGN, slot, pMechanism, hKey, true);
}

CK_RV CP11Session::VerifyInit(CSlot& slot, const CK_MECHANISM* pMechanism, CK_OBJECT_HANDLE hKey) {
  const CK_RV rv = CheckKeyUsage(slot, slot.GetTokenPtr(), hKey, CKA_VERIFY);
  return rv != CKR_OK ? rv : SignatureInit(OP_VERIFY, slot, pMechanism, hKey, false);
}

// Same as VerifyInit but checks CKA_VERIFY_RECOVER and passes bRecover true.
CK_RV CP11Session::VerifyRecoverInit(CSlot& slot, const CK_MECHANISM* pMechanism, CK_OBJECT_HANDLE hKey) {
  const CK_RV rv = CheckKeyUsage(slot, slot.GetTokenPtr(), hKey, CKA_VERIFY_RECOVER);
  return rv != CKR_OK ? rv : SignatureInit(OP_VERIFY, slot, pMechanism, hKey, true);
}

CK_RV CP11Session::SignatureInit(Operation op, CSlot& slot, const CK_MECHANISM* pMechanism, CK_OBJECT_HANDLE hKey,
                                 bool bRecover) {
  if (pMechanism == nullptr) return CKR_ARGUMENTS_BAD;
  CObjectBase* pObject = slot.ObjectForApplication(hKey);
  if (pObject == nullptr) return CKR_KEY_HANDLE_INVALID;
  if (slot.GetTokenPtr() == nullptr) {
    // Only the signing path logs the missing token. Both paths return CKR_GENERAL_ERROR.
    if (op == OP_SIGN) MsgLogError("P11_OUT", "invalid pToken pointer!");
    return CKR_GENERAL_ERROR;
  }
  // Either a parameter pointer or a nonzero parameter length counts as a parameter.
  const bool bParameter = pMechanism->pParameter != nullptr || pMechanism->ulParameterLen != 0;
  // For sign-recover a parameter is refused before admission, so a running signing survives. For
  // verify-recover the refusal comes only after Admits and EndOperation, so a previous
  // verification is ended first.
  if (bRecover && bParameter && op == OP_SIGN) return CKR_MECHANISM_PARAM_INVALID;
  if (!Admits(op)) return CKR_OPERATION_ACTIVE;
  EndOperation(op);
  if (bRecover && bParameter) return CKR_MECHANISM_PARAM_INVALID;
  // A part of the key the card failed to give is a device error.
  const uint32_t ulFailedBefore = slot.GetTokenPtr()->FailedCommands();
  const CK_RV rv = SetUpSignature(op, slot, pMechanism->mechanism, pObject, bRecover);
  if (rv != CKR_OK) {
    // A failed setup ends the operation, and SetActive is not reached.
    EndOperation(op);
    return rv == CKR_GENERAL_ERROR ? slot.GetTokenPtr()->ReadFailure(ulFailedBefore, rv) : rv;
  }
  SetActive(op);
  return CKR_OK;
}

CK_RV CP11Session::SetUpSignature(Operation op, CSlot& slot, CK_MECHANISM_TYPE mechanism, CObjectBase* pObject,
                                  bool bRecover) {
  const bool bSign = op == OP_SIGN;
  // Raw RSA mechanisms count as RSA with or without recovery, and hash mechanisms only without it.
  // Anything else passes only as CKM_DSA without recovery. Example: SignRecoverInit with
  // CKM_SHA1_RSA_PKCS makes bRsa false with bRecover true, giving CKR_MECHANISM_INVALID.
  const bool bRsa = IsRecoveringMechanism(mechanism) || (!bRecover && IsHashMechanism(mechanism));
  if (!bRsa && (bRecover || mechanism != CKM_DSA)) return CKR_MECHANISM_INVALID;
  CCryptToken* pToken = slot.GetTokenPtr();
  // Raw X.509 signing is refused when the token lists the mechanism but not for signing. A token
  // that does not list it at all falls through.
  if (bSign && mechanism == CKM_RSA_X_509 && pToken->IsTokenMechanism(CKM_RSA_X_509, CMechanismTable::ANY_FLAG) &&
      !pToken->IsTokenMechanism(CKM_RSA_X_509, CKF_SIGN))
    return CKR_MECHANISM_INVALID;

  auto* pKey = dynamic_cast<CAsymKeyObj*>(pObject);
  auto* pRsa = dynamic_cast<CRSAKeyObj*>(pObject);
  auto* pDsa = dynamic_cast<CDSAKeyObj*>(pObject);
  // The key class must match the mechanism family. Signing requires a private key and verifying a
  // public one.
  if ((bRsa ? pRsa == nullptr : pDsa == nullptr) || pKey->IsPrivateKey() != bSign) {
    MsgLogError(kTag, bSign ? (bRecover ? " DecryptInit with key handle invalid failed "
                                        : " SignInit with key handle invalid failed ")
                            : " VerifyInit with key handle invalid failed ");
    return CKR_KEY_TYPE_INCONSISTENT;
  }
  // The token signs with a key in one of its key slots: the key must be
  // kept there.
  const bool bOnToken = bSign && bRsa && pToken->IsTokenMechanism(CKM_RSA_PKCS, CMechanismTable::ANY_FLAG);
  // When the token runs RSA PKCS itself, the key must be a token object.
  if (bOnToken && !pObject->IsTokenObj()) return CKR_TEMPLATE_INCONSISTENT;
  // Storage is mounted only when some part of the key is not yet loaded. The volume matches the
  // key's privacy.
  if (pObject->HasUnloadedPart()) {
    const CK_RV rv = pToken->fs_MountStorage(pObject->IsPrivateObj());
    if (rv != CKR_OK) {
      MsgLogError(kTag, "Can not locate storage!");
      return rv;
    }
  }

  // The mechanism and key are written last, so they are set only when every check has passed.
  SignatureContext& context = ContextOf(op);
  if (bRsa) {
    // An on-token key skips loading its numbers, because the card holds them.
    const bool bLoaded = bOnToken || (bSign ? LoadNumbers(*pRsa, kRsaPrivateNumbers, false)
                                            : LoadNumbers(*pRsa, kRsaPublicNumbers, false));
    if (!bLoaded) return CKR_GENERAL_ERROR;
    // A key-slot key's length is the card's to give: one it failed to give
    // is no length.
    const uint32_t ulFailedBefore = pToken->FailedCommands();
    // The RSA signature length is the modulus length in bytes. Example: a 2048-bit key gives 256
    // and is accepted, while a 4096-bit key gives 512 and returns CKR_KEY_SIZE_RANGE, or a device
    // error if a card read failed.
    context.ulSignatureLen = pRsa->GetModulusLen();
    if (context.ulSignatureLen == 0 || context.ulSignatureLen > kMaxModulusLen)
      return pToken->ReadFailure(ulFailedBefore, CKR_KEY_SIZE_RANGE);
  } else {
    // DSA loading logs the first attribute that cannot be read.
    if (!LoadNumbers(*pDsa, bSign ? kDsaPrivateNumbers : kDsaPublicNumbers, true)) return CKR_GENERAL_ERROR;
    // A key stored with a subprime the signature form cannot hold.
    if (!pDsa->HasSignableSubprime()) return CKR_KEY_SIZE_RANGE;
    // For DSA, the signature length comes from the key rather than from a modulus.
    context.ulSignatureLen = pDsa->GetSignLen();
  }
  context.mechanism = mechanism;
  context.pKey = pObject;
  return CKR_OK;
}

// ------------------------------------------------------------------ steps

CK_RV CP11Session::EndUnlessKept(Operation op, CK_RV rv, bool bLengthQuery) {
  // A result of CKR_BUFFER_TOO_SMALL, or a successful length query, keeps the operation so the
  // caller can retry. Every other result, success with output included, ends it.
  if (!(rv == CKR_BUFFER_TOO_SMALL || (rv == CKR_OK && bLengthQuery))) EndOperation(op);
  return rv;
}

CK_RV CP11Session::Sign(const CK_BYTE* pData, CK_ULONG ulDataLen, CK_BYTE* pSignature, CK_ULONG* pulSignatureLen) {
  if (!IsActive(OP_SIGN)) return NotRunning(OP_SIGN);
  // A null signature buffer marks the call as a length query.
  return EndUnlessKept(OP_SIGN, SignData(pData, ulDataLen, pSignature, pulSignatureLen), pSignature == nullptr);
}

CK_RV CP11Session::SignRecover(const CK_BYTE* pData, CK_ULONG ulDataLen, CK_BYTE* pSignature,
                               CK_ULONG* pulSignatureLen) {
  if (!IsActive(OP_SIGN)) return NotRunning(OP_SIGN);
  // A signing without recovery runs: SignInit began it with another mechanism.
  const CK_RV rv = IsRecoveringMechanism(m_Sign.mechanism) ? SignData(pData, ulDataLen, pSignature, pulSignatureLen)
                                                            : CKR_OPERATION_NOT_INITIALIZED;
  return EndUnlessKept(OP_SIGN, rv, pSignature == nullptr);
}

CK_RV CP11Session::SignData(const CK_BYTE* pData, CK_ULONG ulDataLen, CK_BYTE* pSignature,
                            CK_ULONG* pulSignatureLen) {
  // These checks come before the length convention, so a null length pointer is never written.
  if (pulSignatureLen == nullptr || (pData == nullptr && ulDataLen != 0)) return CKR_ARGUMENTS_BAD;
  const CK_MECHANISM_TYPE mechanism = m_Sign.mechanism;
  const CK_ULONG ulLength = m_Sign.ulSignatureLen;
  CK_RV rv = CKR_OK;
  if (mechanism == CKM_DSA) {
    auto* pDsa = static_cast<CDSAKeyObj*>(m_Sign.pKey);
    // The two logs match HasRoom's two cases without room. HasRoom then gives the answer.
    if (pSignature == nullptr) MsgLogError(kTag, "CP11Session::Sign:pSignature == NULL_PTR error!");
    else if (*pulSignatureLen < ulLength) MsgLogError(kTag, "CP11Session::Sign:pdsa->GetSignLen() error!");
    if (!HasRoom(pSignature, pulSignatureLen, ulLength, &rv)) return rv;
    // The data length is checked only after the room check, so a length query succeeds whatever
    // data length is passed.
    if (ulDataLen != pDsa->GetDataLen()) {
      MsgLogError(kTag, "CP11Session::Sign:ulDataLen!=pdsa->GetSignLen() error!");
      return CKR_DATA_LEN_RANGE;
    }
    if (!pDsa->Sign(pData, ulDataLen, pSignature, pulSignatureLen)) {
      MsgLogError(kTag, "CP11Session::Sign:pdsa->Sign() failed!");
      return CKR_FUNCTION_FAILED;
    }
    return CKR_OK;
  }
  auto* pRsa = static_cast<CRSAKeyObj*>(m_Sign.pKey);
  // For RSA the room check comes before any data check, so a length query always answers with the
  // modulus length.
  if (!HasRoom(pSignature, pulSignatureLen, ulLength, &rv)) return rv;
  if (mechanism == CKM_RSA_X_509) {
    // Example: with a 256-byte modulus, 257 bytes of data return CKR_DATA_LEN_RANGE.
    if (ulDataLen > ulLength) return CKR_DATA_LEN_RANGE;
    // A block the key cannot take is refused before the card sees it.
    if (!pRsa->IsBelowModulus(pData, ulDataLen)) return CKR_DATA_INVALID;
    if (pRsa->Sign_Pad_X509(pData, ulDataLen, pSignature, pulSignatureLen)) return CKR_OK;
    return pRsa->SigningFailure();
  }
  CDigestInfo info;
  if (mechanism == CKM_RSA_PKCS) {
    // PKCS#1 padding needs 11 bytes, so a 256-byte modulus takes at most 245 bytes of data. With
    // 246 bytes the call returns CKR_DATA_LEN_RANGE.
    if (ulDataLen + kPkcs1Overhead > ulLength) return CKR_DATA_LEN_RANGE;
  } else if (!info.OfData(mechanism, pData, ulDataLen)) {
    return CKR_FUNCTION_FAILED;
  }
  // Raw PKCS signs the caller's bytes as given, while the hash mechanisms sign the DigestInfo.
  const bool bSigned = mechanism == CKM_RSA_PKCS
                           ? pRsa->Sign_Pad_PKCS(pData, ulDataLen, pSignature, pulSignatureLen)
                           : pRsa->Sign_Pad_PKCS(info.Data(), info.Size(), pSignature, pulSignatureLen);
  if (bSigned) return CKR_OK;
  MsgLogError(kTag, "rsa->Sign_Pad_PKCS() failed.");
  return pRsa->SigningFailure();
}

// Parts are accepted only under a hash mechanism. The digest is created on the first part, and any
// failure ends the operation.
CK_RV CP11Session::HashPart(Operation op, const CK_BYTE* pPart, CK_ULONG ulPartLen) {
  if (!IsActive(op)) return NotRunning(op);
  SignatureContext& context = ContextOf(op);
  CK_RV rv = CKR_OK;
  if (pPart == nullptr && ulPartLen != 0) {
    rv = CKR_ARGUMENTS_BAD;
  } else if (!IsHashMechanism(context.mechanism)) {
    rv = CKR_FUNCTION_NOT_SUPPORTED;
  } else {
    CDigestObj* pDigest = PartsDigest(context);
    if (pDigest == nullptr || pDigest->Update(pPart, ulPartLen) != 1) rv = CKR_FUNCTION_FAILED;
  }
  if (rv != CKR_OK) EndOperation(op);
  return rv;
}

// Creates the context's digest on first use and keeps it across parts. If Init fails, nullptr is
// returned and context.pDigest stays empty, so a later call tries again.
CDigestObj* CP11Session::PartsDigest(SignatureContext& context) {
  if (context.pDigest == nullptr) {
    std::unique_ptr<CDigestObj> digest = NewDigestFor(context.mechanism);
    if (digest->Init() != 1) return nullptr;
    context.pDigest = std::move(digest);
  }
  return context.pDigest.get();
}

CK_RV CP11Session::SignUpdate(const CK_BYTE* pPart, CK_ULONG ulPartLen) { return HashPart(OP_SIGN, pPart, ulPartLen); }

CK_RV CP11Session::SignFinal(CK_BYTE* pSignature, CK_ULONG* pulSignatureLen) {
  if (!IsActive(OP_SIGN)) return NotRunning(OP_SIGN);
  // The operation is kept only on a too-small buffer or a successful length query.
  CK_RV rv = CKR_OK;
  if (pulSignatureLen == nullptr) {
    rv = CKR_ARGUMENTS_BAD;
  } else if (!IsHashMechanism(m_Sign.mechanism)) {
    rv = CKR_FUNCTION_NOT_SUPPORTED;
  } else if (PartsDigest(m_Sign) == nullptr) {
    rv = CKR_FUNCTION_FAILED;
  } else if (HasRoom(pSignature, pulSignatureLen, m_Sign.ulSignatureLen, &rv)) {
    CDigestInfo info;
    if (!info.Finish(m_Sign.mechanism, *m_Sign.pDigest)) {
      rv = CKR_FUNCTION_FAILED;
    } else if (!static_cast<CRSAKeyObj*>(m_Sign.pKey)->Sign_Pad_PKCS(info.Data(), info.Size(), pSignature,
                                                                       pulSignatureLen)) {
      MsgLogError(kTag, "rsa->Sign_Pad_PKCS() failed.");
      // SigningFailure supplies the return code after a failed signature.
      rv = static_cast<CRSAKeyObj*>(m_Sign.pKey)->SigningFailure();
    }
  }
  return EndUnlessKept(OP_SIGN, rv, pSignature == nullptr);
}

CK_RV CP11Session::Verify(const CK_BYTE* pData, CK_ULONG ulDataLen, const CK_BYTE* pSignature,
                          CK_ULONG ulSignatureLen) {
  if (!IsActive(OP_VERIFY)) return NotRunning(OP_VERIFY);
  const CK_RV rv = VerifyData(pData, ulDataLen, pSignature, ulSignatureLen);
  // A verification always ends, whatever the result: there is no length query.
  EndOperation(OP_VERIFY);
  return rv;
}

CK_RV CP11Session::VerifyData(const CK_BYTE* pData, CK_ULONG ulDataLen, const CK_BYTE* pSignature,
                              CK_ULONG ulSignatureLen) {
  // A null pointer is refused only when its length is nonzero.
  if ((pData == nullptr && ulDataLen != 0) || (pSignature == nullptr && ulSignatureLen != 0))
    return CKR_ARGUMENTS_BAD;
  const CK_MECHANISM_TYPE mechanism = m_Verify.mechanism;
  if (mechanism == CKM_DSA) {
    auto* pDsa = static_cast<CDSAKeyObj*>(m_Verify.pKey);
    // DSA needs the signature and data lengths to match the key exactly. The signature length is
    // checked first.
    if (ulSignatureLen != pDsa->GetSignLen()) {
      MsgLogError(kTag, "ulSignatureLen!=pdsa->GetSignLen()!");
      return CKR_SIGNATURE_LEN_RANGE;
    }
    if (ulDataLen != pDsa->GetDataLen()) {
      MsgLogError(kTag, "ulDataLen!=pdsa->GetSignLen()!");
      return CKR_DATA_LEN_RANGE;
    }
    if (!pDsa->Verify(pData, ulDataLen, pSignature, ulSignatureLen)) {
      MsgLogError(kTag, "pdsa->Verify() failed!");
      return CKR_SIGNATURE_INVALID;
    }
    return CKR_OK;
  }
  auto* pRsa = static_cast<CRSAKeyObj*>(m_Verify.pKey);
  // An RSA signature must be exactly the modulus length.
  if (ulSignatureLen != m_Verify.ulSignatureLen) return CKR_SIGNATURE_LEN_RANGE;
  // The raw mechanisms return the key's own verify result.
  if (mechanism == CKM_RSA_X_509) return pRsa->Verify_Pad_X509(pSignature, ulSignatureLen, pData, ulDataLen);
  if (mechanism == CKM_RSA_PKCS) return pRsa->Verify_Pad_PKCS(pSignature, ulSignatureLen, pData, ulDataLen);
  // Hash mechanisms digest the whole data here and verify it against the DigestInfo.
  CDigestInfo info;
  if (!info.OfData(mechanism, pData, ulDataLen)) return CKR_FUNCTION_FAILED;
  return pRsa->Verify_Pad_PKCS(pSignature, ulSignatureLen, info.Data(), info.Size());
}

CK_RV CP11Session::VerifyUpdate(const CK_BYTE* pPart, CK_ULONG ulPartLen) {
  return HashPart(OP_VERIFY, pPart, ulPartLen);
}

CK_RV CP11Session::VerifyFinal(const CK_BYTE* pSignature, CK_ULONG ulSignatureLen) {
  if (!IsActive(OP_VERIFY)) return NotRunning(OP_VERIFY);
  CK_RV rv;
  CDigestInfo info;
  // Each check runs only if those before it passed. The operation ends afterwards in every case.
  if (pSignature == nullptr && ulSignatureLen != 0) {
    rv = CKR_ARGUMENTS_BAD;
  } else if (!IsHashMechanism(m_Verify.mechanism)) {
    rv = CKR_FUNCTION_NOT_SUPPORTED;
  } else if (PartsDigest(m_Verify) == nullptr) {
    rv = CKR_FUNCTION_FAILED;
  } else if (ulSignatureLen != m_Verify.ulSignatureLen) {
    rv = CKR_SIGNATURE_LEN_RANGE;
  } else if (!info.Finish(m_Verify.mechanism, *m_Verify.pDigest)) {
    rv = CKR_FUNCTION_FAILED;
  } else {
    rv = static_cast<CRSAKeyObj*>(m_Verify.pKey)->Verify_Pad_PKCS(pSignature, ulSignatureLen, info.Data(),
                                                                  info.Size());
  }
  EndOperation(OP_VERIFY);
  return rv;
}

CK_RV CP11Session::VerifyRecover(const CK_BYTE* pSignature, CK_ULONG ulSignatureLen, CK_BYTE* pData,
                                 CK_ULONG* pulDataLen) {
  if (!IsActive(OP_VERIFY)) return NotRunning(OP_VERIFY);
  CK_RV rv;
  // Unlike VerifyData, a null signature is refused even with length 0.
  if (pSignature == nullptr || pulDataLen == nullptr) {
    rv = CKR_ARGUMENTS_BAD;
  } else if (!IsRecoveringMechanism(m_Verify.mechanism)) {
    rv = CKR_OPERATION_NOT_INITIALIZED;  // a verification without recovery runs
  } else if (ulSignatureLen != m_Verify.ulSignatureLen) {
    rv = CKR_SIGNATURE_LEN_RANGE;
  } else {
    auto* pRsa = static_cast<CRSAKeyObj*>(m_Verify.pKey);
    // CKM_RSA_PKCS recovers through PKCS padding. CKM_RSA_X_509, the only other recovering
    // mechanism, recovers the raw block.
    rv = m_Verify.mechanism == CKM_RSA_PKCS ? pRsa->VerifyRecover_Pad_PKCS(pSignature, ulSignatureLen, pData, pulDataLen)
                                            : pRsa->VerifyRecover_Pad_X509(pSignature, ulSignatureLen, pData, pulDataLen);
  }
  // A null data buffer marks a length query, which keeps the operation when it succeeds.
  return EndUnlessKept(OP_VERIFY, rv, pData == nullptr);
}
