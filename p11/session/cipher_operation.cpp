/*
 * Runs one encryption or decryption. Start picks a family from the mechanism: RSA, the token's
 * SSF33 and SCB2 ciphers, or RC2, DES, 3DES and RC4 in a software cipher context. It checks the
 * parameter and the key's exact class, then loads the key. Single handles a one-part call. Update
 * and Final handle a multi-part one, keeping the bytes that are not yet a whole block in m_Waiting
 * between calls. Blocks is the one place where whole blocks reach either the token key object or
 * the EVP context, and m_IV carries the token ciphers' CBC chain across calls. Output lengths
 * follow the convention in OutputReady.
 */
#include "p11/session/cipher_operation.h"

#include <openssl/crypto.h>

#include <climits>
#include <cstring>
#include <typeinfo>

#include "p11/objects/block_cipher_keys.h"
#include "p11/objects/rc4_key_object.h"
#include "p11/objects/rsa_key_object.h"
#include "p11/objects/token_cipher_keys.h"
#include "p11/token/card_change.h"
#include "p11/token/crypt_token.h"
#include "p11/token/mechanism_table.h"
#include "qvp11/pkcs11_rc2_params.h"
#include "qvp11/pkcs11_vendor.h"
#include "runtime/msg_log.h"
#include "runtime/wiped_buffer.h"

namespace {

const char* const kTag = "P11_IN";
// PKCS #1 v1.5 padding takes at least 11 bytes of every block, so a k-byte modulus carries at most
// k - 11 data bytes per block: a 128-byte modulus carries 117.
constexpr CK_ULONG kPkcs1Overhead = 11;

template <typename T>
bool IsExactly(const CObjectBase* pObject) {
  // typeid of the dereferenced object gives its dynamic type, so only the exact class T passes and
  // a subclass of T does not.
  return typeid(*pObject) == typeid(T);
}

// The key's CKA_VALUE; null when it has none.
const CObjAttr* KeyValue(CObjectBase* pKey) {
  CObjAttr* pValue = nullptr;
  // A CKA_VALUE that is present but empty counts as missing, so callers get null in both cases.
  return pKey->GetObjAttrByType(CKA_VALUE, &pValue) && pValue->GetValueLen() != 0 ? pValue : nullptr;
}

// The parameter of a mechanism that takes exactly one of that size.
bool HasParameter(const CK_MECHANISM& mechanism, CK_ULONG ulLength) {
  return mechanism.pParameter != nullptr && mechanism.ulParameterLen == ulLength;
}

// The output side of the length convention: CKR_OK when ulNeeded bytes may
// be written now; otherwise the length is given back and *pbAnswered says
// that the call's result is rv.
bool OutputReady(CK_BYTE* pOut, CK_ULONG* pulOutLen, CK_ULONG ulNeeded, CK_RV* pRv) {
  if (pOut == nullptr) {
    *pulOutLen = ulNeeded;
    *pRv = CKR_OK;
    return false;
  }
  // A buffer of exactly ulNeeded bytes passes. The check is made against this precomputed need,
  // which for decryption can be larger than the bytes finally written.
  if (*pulOutLen < ulNeeded) {
    *pulOutLen = ulNeeded;
    *pRv = CKR_BUFFER_TOO_SMALL;
    return false;
  }
  return true;
}

}  // namespace

CCipherOperation::~CCipherOperation() {
  // Both arrays can still hold chaining state or bytes of the data from the last call, so they are
  // wiped before the object goes.
  OPENSSL_cleanse(m_IV, sizeof m_IV);
  OPENSSL_cleanse(m_Waiting, sizeof m_Waiting);
}

// ------------------------------------------------------------------ set-up

CK_RV CCipherOperation::Start(CCryptToken& token, const CK_MECHANISM& mechanism, CObjectBase* pKey) {
  // The mechanism and key are recorded before any check, so they are set even when the start
  // fails.
  m_Mechanism = mechanism.mechanism;
  m_pKey = pKey;
  switch (mechanism.mechanism) {
    case CKM_RSA_PKCS:
    case CKM_RSA_X_509: return StartRsa(token, mechanism, pKey);
    case CKM_SSF33_ECB:
    case CKM_SSF33_CBC:
    case CKM_SSF33_CBC_PAD:
    case CKM_SCB2_ECB:
    case CKM_SCB2_CBC:
    case CKM_SCB2_CBC_PAD: return StartToken(token, mechanism, pKey);
    default: return StartSoftware(mechanism, pKey);
  }
}

CK_RV CCipherOperation::StartSoftware(const CK_MECHANISM& mechanism, CObjectBase* pKey) {
  const CK_MECHANISM_TYPE type = mechanism.mechanism;
  // Padding implies CBC, so each padded mechanism also sets m_bCbc on the next line.
  m_bPadded = type == CKM_RC2_CBC_PAD || type == CKM_DES_CBC_PAD || type == CKM_DES3_CBC_PAD;
  m_bCbc = m_bPadded || type == CKM_RC2_CBC || type == CKM_DES_CBC || type == CKM_DES3_CBC;
  m_ulBlock = CBlockCipherKeyObj::BLOCK_LEN;
  m_Family = Family::kSoftBlock;
  const bool bEncrypt = Encrypting();
  const char* szInit = bEncrypt ? " EncryptInit with key handle invalid failed " : " DecryptInit with key handle invalid failed ";

  if (type == CKM_RC4) {
    // RC4 takes no parameter at all: any pointer or any non-zero length rejects the mechanism.
    if (mechanism.pParameter != nullptr || mechanism.ulParameterLen != 0) return CKR_MECHANISM_PARAM_INVALID;
    if (!IsExactly<CRC4KeyObj>(pKey)) {
      MsgLogError(kTag, "%s", szInit);
      return CKR_KEY_TYPE_INCONSISTENT;
    }
    const CObjAttr* pValue = KeyValue(pKey);
    if (pValue == nullptr) return CKR_GENERAL_ERROR;
    // RC4 becomes the stream family with a block length of 1. Single's whole-block check then
    // passes any length, and Update sends each part straight through.
    m_pCipher = CRC4KeyObj::NewStream(pValue->GetValuePtr(), pValue->GetValueLen());
    m_Family = Family::kStream;
    m_ulBlock = 1;
    return m_pCipher != nullptr ? CKR_OK : CKR_GENERAL_ERROR;
  }

  // The parameter: RC2's effective bits, then the IV of a CBC mechanism.
  const uint8_t* pIV = nullptr;
  CK_ULONG ulRc2Bits = 0;
  switch (type) {
    case CKM_RC2_ECB:
      if (!HasParameter(mechanism, sizeof(CK_RC2_PARAMS))) return CKR_MECHANISM_PARAM_INVALID;
      // The parameter's size has just been checked, and only its CK_ULONG effective-bits count is
      // copied out of it.
      std::memcpy(&ulRc2Bits, mechanism.pParameter, sizeof ulRc2Bits);
      break;
    case CKM_RC2_CBC:
    case CKM_RC2_CBC_PAD: {
      if (!HasParameter(mechanism, sizeof(CK_RC2_CBC_PARAMS))) return CKR_MECHANISM_PARAM_INVALID;
      CK_RC2_CBC_PARAMS params;
      std::memcpy(&params, mechanism.pParameter, sizeof params);
      ulRc2Bits = params.ulEffectiveBits;
      // The IV lives in m_IV and is handed to the key's StartOperation through pIV. ECB mechanisms
      // pass a null pIV.
      std::memcpy(m_IV, params.iv, sizeof params.iv);
      pIV = m_IV;
      break;
    }
    case CKM_DES_ECB:
    case CKM_DES3_ECB:
      if (mechanism.pParameter != nullptr || mechanism.ulParameterLen != 0) return CKR_MECHANISM_PARAM_INVALID;
      break;
    case CKM_DES_CBC:
    case CKM_DES_CBC_PAD:
    case CKM_DES3_CBC:
    case CKM_DES3_CBC_PAD:
      if (!HasParameter(mechanism, CBlockCipherKeyObj::BLOCK_LEN)) return CKR_MECHANISM_PARAM_INVALID;
      std::memcpy(m_IV, mechanism.pParameter, CBlockCipherKeyObj::BLOCK_LEN);
      pIV = m_IV;
      break;
    default:
      if (!bEncrypt) MsgLogError(kTag, " DecryptInit CKR_MECHANISM_INVALID default");
      return CKR_MECHANISM_INVALID;
  }

  // The key's class, then its value as that class takes it.
  const bool bRc2 = type == CKM_RC2_ECB || type == CKM_RC2_CBC || type == CKM_RC2_CBC_PAD;
  const bool bDes = type == CKM_DES_ECB || type == CKM_DES_CBC || type == CKM_DES_CBC_PAD;
  // The 3DES mechanisms accept either the three-key or the two-key class. RC2 and DES accept only
  // their own class.
  const bool bClass = bRc2   ? IsExactly<CRC2KeyObj>(pKey)
                      : bDes ? IsExactly<CDESKeyObj>(pKey)
                             : IsExactly<C3DESKeyObj>(pKey) || IsExactly<C2DESKeyObj>(pKey);
  if (!bClass) {
    MsgLogError(kTag, "%s", szInit);
    return CKR_KEY_TYPE_INCONSISTENT;
  }
  const CObjAttr* pValue = KeyValue(pKey);
  if (pValue == nullptr) {
    if (bEncrypt && !bRc2) MsgLogError(kTag, ">>>>>>>>>CP11Session::oIt->second->GetObjAttrByType()");
    return CKR_GENERAL_ERROR;
  }
  const uint8_t* pBytes = pValue->GetValuePtr();
  const CK_ULONG ulLength = pValue->GetValueLen();
  bool bKeyTaken = false;
  if (bRc2) {
    // An effective-bits count above UINT32_MAX is passed as 0 instead of being truncated.
    bKeyTaken = static_cast<CRC2KeyObj*>(pKey)->SetKey(pBytes, ulLength,
                                                       static_cast<uint32_t>(ulRc2Bits > UINT32_MAX ? 0 : ulRc2Bits));
  } else if (bDes) {
    bKeyTaken = static_cast<CDESKeyObj*>(pKey)->SetKey(pBytes, ulLength);
  } else if (IsExactly<C3DESKeyObj>(pKey)) {
    bKeyTaken = static_cast<C3DESKeyObj*>(pKey)->SetKey(pBytes, ulLength);
  } else {
    bKeyTaken = static_cast<C2DESKeyObj*>(pKey)->SetKey(pBytes, ulLength);
  }
  if (!bKeyTaken) return CKR_GENERAL_ERROR;
  // The context is built from the key value set just above. A null context becomes
  // CKR_GENERAL_ERROR.
  m_pCipher = static_cast<CBlockCipherKeyObj*>(pKey)->StartOperation(bEncrypt, pIV);
  return m_pCipher != nullptr ? CKR_OK : CKR_GENERAL_ERROR;
}

CK_RV CCipherOperation::StartToken(CCryptToken& token, const CK_MECHANISM& mechanism, CObjectBase* pKey) {
  const CK_MECHANISM_TYPE type = mechanism.mechanism;
  const bool bSsf33 = type == CKM_SSF33_ECB || type == CKM_SSF33_CBC || type == CKM_SSF33_CBC_PAD;
  m_bPadded = type == CKM_SSF33_CBC_PAD || type == CKM_SCB2_CBC_PAD;
  m_bCbc = m_bPadded || type == CKM_SSF33_CBC || type == CKM_SCB2_CBC;
  m_ulBlock = CTokenCipherKeyObj::BLOCK_LEN;
  m_Family = Family::kTokenBlock;
  if (m_bCbc) {
    // Token CBC needs exactly a 16-byte IV, which is copied into m_IV and then updated by every
    // block call. Token ECB accepts no parameter.
    if (!HasParameter(mechanism, CTokenCipherKeyObj::BLOCK_LEN)) return CKR_MECHANISM_PARAM_INVALID;
    std::memcpy(m_IV, mechanism.pParameter, CTokenCipherKeyObj::BLOCK_LEN);
  } else if (mechanism.pParameter != nullptr || mechanism.ulParameterLen != 0) {
    return CKR_MECHANISM_PARAM_INVALID;
  }
  if (bSsf33 ? !IsExactly<CSSF33KeyObj>(pKey) : !IsExactly<CSCB2KeyObj>(pKey)) {
    MsgLogError(kTag, "%s", Encrypting() ? " EncryptInit with key handle invalid failed "
                                         : " DecryptInit with key handle invalid failed ");
    return CKR_KEY_TYPE_INCONSISTENT;
  }
  // The token runs CBC_PAD through its CBC mechanism.
  const CK_MECHANISM_TYPE listed = !m_bCbc ? type : bSsf33 ? CKM_SSF33_CBC : CKM_SCB2_CBC;
  if (!token.IsTokenMechanism(listed, CMechanismTable::ANY_FLAG)) {
    if (!Encrypting()) MsgLogError(kTag, " DecryptInit CKR_MECHANISM_INVALID default");
    return CKR_MECHANISM_INVALID;
  }
  // The value goes into the token's key slot: a stored key's is read from
  // the card within a change, whatever the object held before.
  const CCardChange change(&token);
  const CObjAttr* pValue = KeyValue(pKey);
  // m_pTokenKey is set before the value check, so it points at the key even when the start then
  // fails.
  m_pTokenKey = static_cast<CTokenCipherKeyObj*>(pKey);
  if (pValue == nullptr) {
    if (Encrypting()) MsgLogError(kTag, ">>>>>>>>>CP11Session::oIt->second->GetObjAttrByType()");
    return CKR_GENERAL_ERROR;
  }
  // SetKeyValue returns false for a value shorter than the cipher's key length, which ends the
  // start with CKR_GENERAL_ERROR.
  return m_pTokenKey->SetKeyValue(pValue->GetValuePtr(), pValue->GetValueLen()) ? CKR_OK : CKR_GENERAL_ERROR;
}

CK_RV CCipherOperation::StartRsa(CCryptToken& token, const CK_MECHANISM& mechanism, CObjectBase* pKey) {
  m_Family = mechanism.mechanism == CKM_RSA_PKCS ? Family::kRsaPkcs : Family::kRsaRaw;
  if (mechanism.pParameter != nullptr || mechanism.ulParameterLen != 0) return CKR_MECHANISM_PARAM_INVALID;
  // If the token lists raw RSA but not for decryption, a raw decryption is refused at once and
  // never falls back to the host.
  if (!Encrypting() && mechanism.mechanism == CKM_RSA_X_509 &&
      token.IsTokenMechanism(CKM_RSA_X_509, CMechanismTable::ANY_FLAG) &&
      !token.IsTokenMechanism(CKM_RSA_X_509, CKF_DECRYPT))
    return CKR_MECHANISM_INVALID;
  // Encryption takes the public key, decryption the private one.
  if (!IsExactly<CRSAKeyObj>(pKey) || static_cast<CRSAKeyObj*>(pKey)->IsPrivateKey() == Encrypting()) {
    // This branch is reached, for example, when encrypting with a private key, because
    // IsPrivateKey() and Encrypting() are then both true.
    MsgLogError(kTag, "%s", Encrypting() ? " EncryptInit with key handle invalid failed "
                                         : " DecryptInit with key handle invalid failed ");
    return CKR_KEY_TYPE_INCONSISTENT;
  }
  m_pRsaKey = static_cast<CRSAKeyObj*>(pKey);

  // A private key kept in one of the token's key slots computes there; every
  // other key computes on the host with the numbers loaded now.
  const bool bOnToken = !Encrypting() && m_pRsaKey->IsKeySlotToken() && m_pRsaKey->GetObjFileID() != 0 &&
                        token.IsTokenMechanism(CKM_RSA_PKCS, CMechanismTable::ANY_FLAG);
  if (bOnToken) {
    // A key that would compute on the token but is not a private object is refused with
    // CKR_FUNCTION_FAILED, and nothing is loaded for it.
    if (!pKey->IsPrivateObj()) {
      MsgLogError(kTag, "Public key object decrypt init error, operation forbidden!");
      return CKR_FUNCTION_FAILED;
    }
  } else {
    using Setter = bool (CRSAKeyObj::*)(const CObjAttr*);
    struct Component {
      CK_ATTRIBUTE_TYPE type;
      Setter set;
    };
    static const Component kComponents[] = {
        {CKA_MODULUS, &CRSAKeyObj::SetModulus},          {CKA_PUBLIC_EXPONENT, &CRSAKeyObj::SetPublicExponent},
        {CKA_PRIVATE_EXPONENT, &CRSAKeyObj::SetPrivateExponent}, {CKA_PRIME_1, &CRSAKeyObj::SetPrime1},
        {CKA_PRIME_2, &CRSAKeyObj::SetPrime2},           {CKA_EXPONENT_1, &CRSAKeyObj::SetExponent1},
        {CKA_EXPONENT_2, &CRSAKeyObj::SetExponent2},     {CKA_COEFFICIENT, &CRSAKeyObj::SetCoefficient},
    };
    // The table's order matters. Encryption loads only the first two entries, the modulus and the
    // public exponent. Decryption loads all eight, so every CRT component must be present.
    const size_t count = Encrypting() ? 2 : std::size(kComponents);
    for (size_t i = 0; i < count; ++i) {
      CObjAttr* pAttr = nullptr;
      // The first missing attribute, or a value its setter rejects, ends the start with
      // CKR_GENERAL_ERROR. Any components set before it stay set.
      if (!pKey->GetObjAttrByType(kComponents[i].type, &pAttr) || !(m_pRsaKey->*kComponents[i].set)(pAttr))
        return CKR_GENERAL_ERROR;
    }
  }
  // SingleRsa works in stack blocks of MAX_MODULUS_LEN bytes, so a larger modulus has to be
  // refused here.
  m_ulModulus = m_pRsaKey->GetModulusLen();
  if (m_ulModulus == 0) return CKR_GENERAL_ERROR;
  return m_ulModulus <= MAX_MODULUS_LEN ? CKR_OK : CKR_KEY_SIZE_RANGE;
}

// -------------------------------------------------------------- the cipher

CK_RV CCipherOperation::Blocks(const uint8_t* pIn, uint8_t* pOut, CK_ULONG ulLength) {
  // No token command and no cipher update is made for zero bytes.
  if (ulLength == 0) return CKR_OK;
  // The token family hands the whole length to the key object in one call, and the key object
  // splits it into blocks. The CBC calls advance m_IV, so the chain carries on into the next
  // Update.
  if (m_Family == Family::kTokenBlock) {
    if (Encrypting())
      return m_bCbc ? m_pTokenKey->EncryptCBC(pIn, pOut, ulLength, m_IV) : m_pTokenKey->EncryptECB(pIn, pOut, ulLength);
    return m_bCbc ? m_pTokenKey->DecryptCBC(pIn, pOut, ulLength, m_IV) : m_pTokenKey->DecryptECB(pIn, pOut, ulLength);
  }
  // The context takes at most INT_MAX bytes at a time.
  while (ulLength != 0) {
    // (INT_MAX - 7) / 8 * 8 is the largest multiple of 8 that fits in an int. With INT_MAX =
    // 2147483647 it is 2147483640. Every chunk except the last is therefore whole 8-byte blocks,
    // and shorter lengths go through in one piece.
    const int chunk = static_cast<int>(ulLength > INT_MAX - 7 ? (INT_MAX - 7) / 8 * 8 : ulLength);
    int written = 0;
    // Each update must return exactly as many bytes as it took. Any shortfall counts as failure,
    // because bytes held back inside the context would never reach the output.
    if (EVP_CipherUpdate(m_pCipher.get(), pOut, &written, pIn, chunk) != 1 || written != chunk) {
      MsgLogError(kTag, "The software cipher failed.");
      return CKR_GENERAL_ERROR;
    }
    pIn += chunk;
    pOut += chunk;
    ulLength -= static_cast<CK_ULONG>(chunk);
  }
  return CKR_OK;
}

bool CCipherOperation::Unpad(const uint8_t* pPlain, CK_ULONG ulLength, CK_ULONG* pulPlain) const {
  // The last byte gives the padding length and must be 1 to m_ulBlock. For example, a last byte of
  // 5 in 16 bytes leaves 11 plaintext bytes. ulLength must be at least 1, and the callers always
  // pass whole non-empty blocks.
  const uint8_t ucPad = pPlain[ulLength - 1];
  if (ucPad == 0 || ucPad > m_ulBlock) return false;
  *pulPlain = ulLength - ucPad;
  return true;
}

// ---------------------------------------------------------------- one part

CK_RV CCipherOperation::Single(const CK_BYTE* pIn, CK_ULONG ulInLen, CK_BYTE* pOut, CK_ULONG* pulOutLen) {
  // pOut may be null to learn the length. A null input is accepted only together with a zero
  // length.
  if (pulOutLen == nullptr || (pIn == nullptr && ulInLen != 0)) return CKR_ARGUMENTS_BAD;
  if (m_Family == Family::kRsaPkcs || m_Family == Family::kRsaRaw) return SingleRsa(pIn, ulInLen, pOut, pulOutLen);
  if (m_bPadded) return SinglePadded(pIn, ulInLen, pOut, pulOutLen);
  // For example, 20 bytes under DES are not whole blocks and are refused before anything runs.
  if (ulInLen % m_ulBlock != 0) return Encrypting() ? CKR_DATA_LEN_RANGE : CKR_ENCRYPTED_DATA_LEN_RANGE;
  // Empty input is refused on the token with CKR_DATA_INVALID. For the software ciphers it passes
  // through and writes nothing.
  if (m_Family == Family::kTokenBlock && ulInLen == 0) return CKR_DATA_INVALID;
  CK_RV rv;
  if (!OutputReady(pOut, pulOutLen, ulInLen, &rv)) return rv;
  rv = Blocks(pIn, pOut, ulInLen);
  // On failure *pulOutLen keeps its value, although blocks already processed may already be
  // written to pOut.
  if (rv == CKR_OK) *pulOutLen = ulInLen;
  return rv;
}

CK_RV CCipherOperation::SinglePadded(const CK_BYTE* pIn, CK_ULONG ulInLen, CK_BYTE* pOut, CK_ULONG* pulOutLen) {
  CK_RV rv;
  if (Encrypting()) {
    // This check keeps the padded length below from overflowing CK_ULONG.
    if (ulInLen > ULONG_MAX - m_ulBlock) return CKR_DATA_LEN_RANGE;
    // Padding is always added. For example, with 16-byte blocks, 20 bytes become 32 with twelve
    // bytes of 0x0C, and 32 bytes become 48 with a full block of 0x10.
    const CK_ULONG ulPadded = ulInLen - ulInLen % m_ulBlock + m_ulBlock;
    if (!OutputReady(pOut, pulOutLen, ulPadded, &rv)) return rv;
    // The work buffer lets pIn and pOut overlap, and pOut is written only after every block has
    // succeeded.
    WipedBuffer work;
    if (!work.Allocate(ulPadded)) return CKR_HOST_MEMORY;
    if (ulInLen != 0) std::memcpy(work.Data(), pIn, ulInLen);
    std::memset(work.Data() + ulInLen, static_cast<int>(ulPadded - ulInLen), ulPadded - ulInLen);
    rv = Blocks(work.Data(), work.Data(), ulPadded);
    if (rv != CKR_OK) return rv;
    std::memcpy(pOut, work.Data(), ulPadded);
    *pulOutLen = ulPadded;
    return CKR_OK;
  }
  // Padded decryption needs a non-empty whole number of blocks.
  if (ulInLen == 0 || ulInLen % m_ulBlock != 0) return CKR_ENCRYPTED_DATA_LEN_RANGE;
  // The caller must offer room for the whole ciphertext, because the plaintext's length is known
  // only after decryption.
  if (!OutputReady(pOut, pulOutLen, ulInLen, &rv)) return rv;
  WipedBuffer work;
  if (!work.Assign(pIn, ulInLen)) return CKR_HOST_MEMORY;
  rv = Blocks(work.Data(), work.Data(), ulInLen);
  if (rv != CKR_OK) return rv;
  CK_ULONG ulPlain = 0;
  // A padding byte of 0 or above the block length gives CKR_ENCRYPTED_DATA_LEN_RANGE, and nothing
  // is written to pOut.
  if (!Unpad(work.Data(), ulInLen, &ulPlain)) return CKR_ENCRYPTED_DATA_LEN_RANGE;
  std::memcpy(pOut, work.Data(), ulPlain);
  *pulOutLen = ulPlain;
  return CKR_OK;
}

CK_RV CCipherOperation::SingleRsa(const CK_BYTE* pIn, CK_ULONG ulInLen, CK_BYTE* pOut, CK_ULONG* pulOutLen) {
  // k is the modulus length in bytes, checked at start to be between 1 and MAX_MODULUS_LEN.
  const CK_ULONG k = m_ulModulus;
  CK_RV rv;
  if (m_Family == Family::kRsaRaw) {
    // Raw encryption takes up to k bytes. Raw decryption takes exactly k bytes.
    if (Encrypting() ? ulInLen > k : ulInLen != k)
      return Encrypting() ? CKR_DATA_LEN_RANGE : CKR_ENCRYPTED_DATA_LEN_RANGE;
    if (!OutputReady(pOut, pulOutLen, k, &rv)) return rv;
    uint8_t block[MAX_MODULUS_LEN];
    CK_ULONG ulLength = k;
    const bool bDone = Encrypting() ? m_pRsaKey->Encrypt_Pad_X509(pIn, ulInLen, block, &ulLength)
                                    : m_pRsaKey->Decrypt_Pad_X509(pIn, ulInLen, block, &ulLength);
    // The result goes to pOut only when the key reports at most k bytes. The stack block is wiped
    // either way.
    if (bDone && ulLength <= k) std::memcpy(pOut, block, ulLength);
    OPENSSL_cleanse(block, sizeof block);
    // A failed decryption takes its code from DeviceErrorOr, with CKR_ENCRYPTED_DATA_INVALID as
    // that call's fallback. A failed encryption is always CKR_GENERAL_ERROR.
    if (!bDone || ulLength > k)
      return Encrypting() ? CKR_GENERAL_ERROR : m_pRsaKey->DeviceErrorOr(CKR_ENCRYPTED_DATA_INVALID);
    *pulOutLen = ulLength;
    return CKR_OK;
  }

  const CK_ULONG ulChunk = k - kPkcs1Overhead;
  if (Encrypting()) {
    // Every chunk of at most k - 11 bytes becomes one block.
    const CK_ULONG ulChunks = ulInLen == 0 ? 1 : ulInLen / ulChunk + (ulInLen % ulChunk != 0 ? 1 : 0);
    // For example, with k = 128 each chunk is 117 bytes, so 250 bytes make 2 + 1 = 3 blocks and
    // need 384 bytes of output. Empty input still makes one block. This check keeps ulChunks * k
    // from overflowing.
    if (ulChunks > ULONG_MAX / k) return CKR_DATA_LEN_RANGE;
    if (!OutputReady(pOut, pulOutLen, ulChunks * k, &rv)) return rv;
    // The input is copied first: the output may overlap it.
    WipedBuffer data;
    // The copy is made only after the length check, so a length query never allocates.
    if (!data.Assign(pIn, ulInLen)) return CKR_HOST_MEMORY;
    CK_ULONG ulWritten = 0;
    for (CK_ULONG i = 0; i < ulChunks; ++i) {
      const CK_ULONG ulOffset = i * ulChunk;
      // The last chunk takes what remains: from the example, 250 - 234 = 16 bytes.
      const CK_ULONG ulPart = ulInLen - ulOffset < ulChunk ? ulInLen - ulOffset : ulChunk;
      CK_ULONG ulLength = k;
      // A failed block leaves the earlier blocks written in pOut and *pulOutLen unchanged.
      if (!m_pRsaKey->Encrypt_Pad_PKCS(data.Data() + ulOffset, ulPart, pOut + ulWritten, &ulLength) || ulLength > k)
        return CKR_GENERAL_ERROR;
      ulWritten += ulLength;
    }
    *pulOutLen = ulWritten;
    return CKR_OK;
  }

  // Each block's plaintext follows the one before it.
  if (ulInLen == 0 || ulInLen % k != 0) return CKR_ENCRYPTED_DATA_LEN_RANGE;
  // The output must hold the most the blocks can yield, k - 11 each. For example, 256 input bytes
  // with k = 128 ask for 234.
  if (!OutputReady(pOut, pulOutLen, ulInLen / k * ulChunk, &rv)) return rv;
  WipedBuffer cipher;
  if (!cipher.Assign(pIn, ulInLen)) return CKR_HOST_MEMORY;
  uint8_t block[MAX_MODULUS_LEN];
  CK_ULONG ulWritten = 0;
  rv = CKR_OK;
  // The loop stops at the first failed block, and plaintext already copied to pOut stays there.
  for (CK_ULONG ulOffset = 0; ulOffset < ulInLen && rv == CKR_OK; ulOffset += k) {
    CK_ULONG ulLength = k;
    // A block that yields more than k - 11 bytes counts as invalid, which keeps ulWritten within
    // the size checked above.
    if (!m_pRsaKey->Decrypt_Pad_PKCS(cipher.Data() + ulOffset, k, block, &ulLength) || ulLength > ulChunk) {
      rv = m_pRsaKey->DeviceErrorOr(CKR_ENCRYPTED_DATA_INVALID);
    } else {
      std::memcpy(pOut + ulWritten, block, ulLength);
      ulWritten += ulLength;
    }
  }
  OPENSSL_cleanse(block, sizeof block);
  if (rv == CKR_OK) *pulOutLen = ulWritten;
  return rv;
}

// -------------------------------------------------------------- many parts

CK_RV CCipherOperation::Update(const CK_BYTE* pIn, CK_ULONG ulInLen, CK_BYTE* pOut, CK_ULONG* pulOutLen) {
  if (pulOutLen == nullptr || (pIn == nullptr && ulInLen != 0)) return CKR_ARGUMENTS_BAD;
  // One-part-only operations refuse Update, and Final refuses them in the same way.
  if (IsOnePartOnly()) return CKR_FUNCTION_NOT_SUPPORTED;
  CK_RV rv;
  if (m_Family == Family::kStream) {
    // The stream family keeps nothing back: each part is processed whole and returned at once.
    if (!OutputReady(pOut, pulOutLen, ulInLen, &rv)) return rv;
    rv = Blocks(pIn, pOut, ulInLen);
    if (rv == CKR_OK) *pulOutLen = ulInLen;
    return rv;
  }

  // The stream S of the bytes waiting and the part: its first ulOut bytes
  // are processed now, the rest waits (a padded decryption keeps at least
  // one whole block back).
  if (ulInLen > ULONG_MAX - sizeof m_Waiting) return CKR_DATA_LEN_RANGE;
  // S has m_ulWaiting + ulInLen bytes. The check just above relies on m_ulWaiting not exceeding
  // sizeof m_Waiting.
  const CK_ULONG ulTotal = m_ulWaiting + ulInLen;
  // Only whole blocks are processed. For example, with 8-byte blocks, 3 bytes waiting plus a
  // 14-byte part give 17 bytes, so 16 are processed and 1 waits.
  CK_ULONG ulOut = ulTotal - ulTotal % m_ulBlock;
  // For example, a padded decryption with 16-byte blocks and 32 bytes in S processes 16 and keeps
  // the last 16 for Final, which strips the padding.
  if (m_bPadded && !Encrypting()) ulOut = ulTotal < m_ulBlock ? 0 : (ulTotal - m_ulBlock) - (ulTotal - m_ulBlock) % m_ulBlock;
  if (!OutputReady(pOut, pulOutLen, ulOut, &rv)) return rv;

  // What will wait is taken before anything is written: the output may be
  // the part's own buffer.
  uint8_t waiting[sizeof m_Waiting];
  // The bytes that will wait are S's tail from ulOut on, each taken from m_Waiting or from pIn
  // according to its position in S.
  const CK_ULONG ulKeep = ulTotal - ulOut;
  for (CK_ULONG i = 0; i < ulKeep; ++i) {
    const CK_ULONG ulAt = ulOut + i;
    waiting[i] = ulAt < m_ulWaiting ? m_Waiting[ulAt] : pIn[ulAt - m_ulWaiting];
  }
  rv = CKR_OK;
  if (ulOut != 0) {
    WipedBuffer work;
    // The work buffer joins the waiting bytes and the front of the part into one contiguous run.
    // pOut receives it only after Blocks has succeeded.
    if (!work.Allocate(ulOut)) {
      rv = CKR_HOST_MEMORY;
    } else {
      const CK_ULONG ulFromWaiting = m_ulWaiting < ulOut ? m_ulWaiting : ulOut;
      std::memcpy(work.Data(), m_Waiting, ulFromWaiting);
      std::memcpy(work.Data() + ulFromWaiting, pIn, ulOut - ulFromWaiting);
      rv = Blocks(work.Data(), work.Data(), ulOut);
      if (rv == CKR_OK) std::memcpy(pOut, work.Data(), ulOut);
    }
  }
  // On failure m_Waiting, m_ulWaiting and *pulOutLen stay as they were.
  if (rv == CKR_OK) {
    std::memcpy(m_Waiting, waiting, ulKeep);
    m_ulWaiting = ulKeep;
    *pulOutLen = ulOut;
  }
  // The local copy may hold data bytes, so it is wiped on every path that reaches here.
  OPENSSL_cleanse(waiting, sizeof waiting);
  return rv;
}

CK_RV CCipherOperation::Final(CK_BYTE* pOut, CK_ULONG* pulOutLen) {
  if (pulOutLen == nullptr) return CKR_ARGUMENTS_BAD;
  if (IsOnePartOnly()) return CKR_FUNCTION_NOT_SUPPORTED;
  CK_RV rv;
  if (!m_bPadded) {
    // Bytes still waiting in an unpadded operation mean the total length was not whole blocks.
    if (m_ulWaiting != 0) return Encrypting() ? CKR_DATA_LEN_RANGE : CKR_ENCRYPTED_DATA_LEN_RANGE;
    *pulOutLen = 0;
    return CKR_OK;
  }
  uint8_t block[sizeof m_Waiting];
  if (Encrypting()) {
    // Padded encryption always ends with one full block. For example, 5 bytes waiting with 16-byte
    // blocks get eleven bytes of 0x0B, and nothing waiting gives a whole block of 0x10.
    if (!OutputReady(pOut, pulOutLen, m_ulBlock, &rv)) return rv;
    // Encryption's Update keeps only the remainder modulo the block length, so m_ulWaiting is
    // below m_ulBlock here.
    std::memcpy(block, m_Waiting, m_ulWaiting);
    std::memset(block + m_ulWaiting, static_cast<int>(m_ulBlock - m_ulWaiting), m_ulBlock - m_ulWaiting);
    rv = Blocks(block, pOut, m_ulBlock);
    if (rv == CKR_OK) *pulOutLen = m_ulBlock;
  } else {
    // Decryption's last step needs exactly one full block held back.
    if (m_ulWaiting != m_ulBlock) return CKR_ENCRYPTED_DATA_LEN_RANGE;
    // The caller must offer room for a whole block, although the unpadded plaintext can be
    // shorter.
    if (!OutputReady(pOut, pulOutLen, m_ulBlock, &rv)) return rv;
    rv = Blocks(m_Waiting, block, m_ulBlock);
    // A bad padding byte turns the call into CKR_ENCRYPTED_DATA_LEN_RANGE, and nothing is copied
    // to pOut.
    CK_ULONG ulPlain = 0;
    if (rv == CKR_OK && !Unpad(block, m_ulBlock, &ulPlain)) rv = CKR_ENCRYPTED_DATA_LEN_RANGE;
    if (rv == CKR_OK) {
      std::memcpy(pOut, block, ulPlain);
      *pulOutLen = ulPlain;
    }
  }
  OPENSSL_cleanse(block, sizeof block);
  return rv;
}
