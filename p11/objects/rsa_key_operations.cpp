// CRSAKeyObj: the RSA operations the sessions call, on the token for
// key-slot objects and on the host with OpenSSL otherwise.
#include <openssl/rsa.h>

#include <cstring>

#include "p11/objects/rsa_key_object.h"
#include "p11/token/crypt_token.h"
#include "p11/token/mechanism_table.h"
#include "runtime/msg_log.h"

namespace {

const char* const kTag = "P11_IN";
// PKCS#1 v1.5 padding takes at least 11 bytes of a block.
constexpr CK_ULONG kPkcs1Overhead = 11;

// InitFor and Run switch on these values. Any value other than the first three falls through to
// verify-recover.
enum Op { kEncrypt, kDecrypt, kSign, kVerifyRecover };

int InitFor(int op, EVP_PKEY_CTX* pContext) {
  switch (op) {
    case kEncrypt: return EVP_PKEY_encrypt_init(pContext);
    case kDecrypt: return EVP_PKEY_decrypt_init(pContext);
    case kSign: return EVP_PKEY_sign_init(pContext);
    default: return EVP_PKEY_verify_recover_init(pContext);
  }
}

int Run(int op, EVP_PKEY_CTX* pContext, uint8_t* pOut, size_t* pOutLen, const uint8_t* pIn, size_t inLen) {
  switch (op) {
    case kEncrypt: return EVP_PKEY_encrypt(pContext, pOut, pOutLen, pIn, inLen);
    case kDecrypt: return EVP_PKEY_decrypt(pContext, pOut, pOutLen, pIn, inLen);
    case kSign: return EVP_PKEY_sign(pContext, pOut, pOutLen, pIn, inLen);
    default: return EVP_PKEY_verify_recover(pContext, pOut, pOutLen, pIn, inLen);
  }
}

// One operation with the key into out; *pOutLen is the room on entry and
// the length written on return.
bool HostRsa(EVP_PKEY* pKey, int op, int padding, const uint8_t* pIn, size_t inLen, uint8_t* pOut,
             size_t* pOutLen) {
  // An empty input is passed as the address of this static byte with length 0, never as a null
  // pointer.
  static const uint8_t kNothing = 0;
  if (pKey == nullptr) return false;
  // Each call makes a new context that is freed on return, so no padding setting carries over
  // between operations.
  const PkeyCtxPtr context = ContextOf(pKey);
  return context != nullptr && InitFor(op, context.get()) == 1 &&
         EVP_PKEY_CTX_set_rsa_padding(context.get(), padding) == 1 &&
         Run(op, context.get(), pOut, pOutLen, inLen != 0 ? pIn : &kNothing, inLen) == 1;
}

// A big-endian number's bytes without their leading zero bytes.
const uint8_t* WithoutLeadingZeros(const uint8_t* p, CK_ULONG* pulLength) {
  // Example: 00 00 01 02 of length 4 returns a pointer to 01 with length 2. An all-zero input ends
  // at length 0.
  while (*pulLength != 0 && *p == 0) {
    ++p;
    --*pulLength;
  }
  return p;
}

}  // namespace

bool CRSAKeyObj::TokenDone(CK_RV rv, const char* szWhat) {
  // Each call overwrites the flag, so it describes only the latest token operation. Only
  // CKR_DEVICE_ERROR sets it; success and any other failure clear it.
  m_bDeviceError = rv == CKR_DEVICE_ERROR;
  if (rv == CKR_OK) return true;
  MsgLogError(kTag, "%s on the token failed: 0x%lX", szWhat, rv);
  return false;
}

bool CRSAKeyObj::ComputesOnToken() const {
  // A key-slot object whose record is not yet stored (file id 0) computes on the host from its
  // loaded numbers. IsKeySlotToken runs before Token() is dereferenced.
  return IsPrivateKey() && m_ucObjFileId != 0 && IsKeySlotToken() &&
         Token()->IsTokenMechanism(CKM_RSA_PKCS, CMechanismTable::ANY_FLAG);
}

CK_ULONG CRSAKeyObj::RoomForModulus(const uint8_t* pOut, const CK_ULONG* pulOutLen) {
  if (pOut == nullptr || pulOutLen == nullptr) return 0;
  const CK_ULONG ulModulus = GetModulusLen();
  // Returns 0 for missing buffers, for a modulus that does not load, and for too little room. E.g.
  // room 255 against a 256-byte modulus gives 0.
  return *pulOutLen >= ulModulus ? ulModulus : 0;
}

bool CRSAKeyObj::HostBlock(EVP_PKEY* pKey, int operation, int padding, bool bRightAlign, const uint8_t* pIn,
                           CK_ULONG ulInLen, uint8_t* pOut, CK_ULONG* pulOutLen) {
  const CK_ULONG ulModulus = RoomForModulus(pOut, pulOutLen);
  // A null input is accepted only when its length is 0.
  if (ulModulus == 0 || (pIn == nullptr && ulInLen != 0)) return false;
  WipedBuffer block;
  if (bRightAlign) {
    if (ulInLen > ulModulus || !block.Allocate(ulModulus)) return false;
    // The input fills the last ulInLen bytes of the block. E.g. 3 bytes into a 256-byte block go
    // to offsets 253 to 255.
    if (ulInLen != 0) std::memcpy(block.Data() + ulModulus - ulInLen, pIn, ulInLen);
    pIn = block.Data();
    ulInLen = ulModulus;
  }
  // outLen carries the room in and the written length out. *pulOutLen changes only when OpenSSL
  // succeeds.
  size_t outLen = *pulOutLen;
  if (!HostRsa(pKey, operation, padding, pIn, ulInLen, pOut, &outLen)) return false;
  *pulOutLen = outLen;
  return true;
}

// -------------------------------------------------------------- encryption

bool CRSAKeyObj::Encrypt_Pad_PKCS(const uint8_t* pIn, CK_ULONG ulInLen, uint8_t* pOut, CK_ULONG* pulOutLen) {
  if (HostBlock(PublicKey(), kEncrypt, RSA_PKCS1_PADDING, false, pIn, ulInLen, pOut, pulOutLen)) return true;
  MsgLogError(kTag, "RSA public key encrypt with software way failed!");
  return false;
}

bool CRSAKeyObj::Encrypt_Pad_X509(const uint8_t* pIn, CK_ULONG ulInLen, uint8_t* pOut, CK_ULONG* pulOutLen) {
  // The input is right-aligned, so a short number still reaches RSA_NO_PADDING as a block of the
  // full modulus length.
  return HostBlock(PublicKey(), kEncrypt, RSA_NO_PADDING, true, pIn, ulInLen, pOut, pulOutLen);
}

// ------------------------------------------------- private-key operations

bool CRSAKeyObj::Decrypt_Pad_PKCS(const uint8_t* pIn, CK_ULONG ulInLen, uint8_t* pOut, CK_ULONG* pulOutLen) {
  // Cleared first, so a return before any token call reports no device error to DeviceErrorOr.
  m_bDeviceError = false;
  if (pulOutLen == nullptr) return false;
  // On the token path this object does no room or length check; the token command gets the
  // caller's buffers as given. The host path checks them in HostBlock.
  if (ComputesOnToken())
    return TokenDone(Token()->cmd_RSADecryptPKCS(m_ucKID, pIn, ulInLen, pOut, pulOutLen), "Decryption");
  return HostBlock(PrivateKey(), kDecrypt, RSA_PKCS1_PADDING, false, pIn, ulInLen, pOut, pulOutLen);
}

bool CRSAKeyObj::Decrypt_Pad_X509(const uint8_t* pIn, CK_ULONG ulInLen, uint8_t* pOut, CK_ULONG* pulOutLen) {
  m_bDeviceError = false;
  if (pulOutLen == nullptr) return false;
  if (ComputesOnToken())
    return TokenDone(Token()->cmd_RSADecryptRaw(m_ucKID, pIn, ulInLen, pOut, pulOutLen), "Raw decryption");
  // Unlike raw signing and encryption, the host path passes the input to OpenSSL as given, without
  // right alignment.
  return HostBlock(PrivateKey(), kDecrypt, RSA_NO_PADDING, false, pIn, ulInLen, pOut, pulOutLen);
}

bool CRSAKeyObj::Sign_Pad_PKCS(const uint8_t* pIn, CK_ULONG ulInLen, uint8_t* pOut, CK_ULONG* pulOutLen) {
  m_bDeviceError = false;
  if (pulOutLen == nullptr) return false;
  if (ComputesOnToken())
    return TokenDone(Token()->cmd_RSASignPKCS(m_ucKID, pIn, ulInLen, pOut, pulOutLen), "Signing");
  return HostBlock(PrivateKey(), kSign, RSA_PKCS1_PADDING, false, pIn, ulInLen, pOut, pulOutLen);
}

bool CRSAKeyObj::Sign_Pad_X509(const uint8_t* pIn, CK_ULONG ulInLen, uint8_t* pOut, CK_ULONG* pulOutLen) {
  m_bDeviceError = false;
  if (pulOutLen == nullptr) return false;
  if (ComputesOnToken())
    return TokenDone(Token()->cmd_RSASignRaw(m_ucKID, pIn, ulInLen, pOut, pulOutLen), "Raw signing");
  // Only the host path right-aligns; the token command receives the input as given.
  return HostBlock(PrivateKey(), kSign, RSA_NO_PADDING, true, pIn, ulInLen, pOut, pulOutLen);
}

// ------------------------------------------------------------ verification

bool CRSAKeyObj::Recover(int padding, const uint8_t* pSignature, CK_ULONG ulSignatureLen, WipedBuffer& data) {
  const CK_ULONG ulModulus = GetModulusLen();
  // The buffer starts at the modulus length, the most any recovered block can be. Resize then
  // trims it to the length OpenSSL wrote.
  if (ulModulus == 0 || pSignature == nullptr || ulSignatureLen == 0 || !data.Allocate(ulModulus)) return false;
  size_t length = ulModulus;
  if (!HostRsa(PublicKey(), kVerifyRecover, padding, pSignature, ulSignatureLen, data.Data(), &length)) {
    // Only padded failures are logged; a raw failure returns without a log entry.
    if (padding == RSA_PKCS1_PADDING) MsgLogError(kTag, "RSA_public_decrypt-> dataLen == -1!");
    return false;
  }
  return data.Resize(length);
}

CK_RV CRSAKeyObj::Verify_Pad_PKCS(const uint8_t* pSignature, CK_ULONG ulSignatureLen, const uint8_t* pData,
                                  CK_ULONG ulDataLen) {
  const CK_ULONG ulModulus = GetModulusLen();
  if (ulModulus == 0) return CKR_GENERAL_ERROR;
  if (pData == nullptr && ulDataLen != 0) return CKR_ARGUMENTS_BAD;
  // With a 128-byte modulus, padded data may be at most 117 bytes; 118 bytes gives
  // CKR_DATA_LEN_RANGE before any decryption.
  if (ulDataLen + kPkcs1Overhead > ulModulus) return CKR_DATA_LEN_RANGE;
  WipedBuffer recovered;
  if (!Recover(RSA_PKCS1_PADDING, pSignature, ulSignatureLen, recovered)) return CKR_SIGNATURE_INVALID;
  // Padded verification compares length and bytes exactly; leading zero bytes are not stripped
  // here.
  if (recovered.Size() != ulDataLen || (ulDataLen != 0 && std::memcmp(recovered.Data(), pData, ulDataLen) != 0)) {
    MsgLogError(kTag, "verify memcmp failed!");
    return CKR_SIGNATURE_INVALID;
  }
  return CKR_OK;
}

CK_RV CRSAKeyObj::Verify_Pad_X509(const uint8_t* pSignature, CK_ULONG ulSignatureLen, const uint8_t* pData,
                                  CK_ULONG ulDataLen) {
  const CK_ULONG ulModulus = GetModulusLen();
  if (ulModulus == 0) return CKR_GENERAL_ERROR;
  if (pData == nullptr && ulDataLen != 0) return CKR_ARGUMENTS_BAD;
  CK_ULONG ulData = ulDataLen;
  // Leading zeros of the data are dropped before the length test. E.g. 260 bytes with 4 leading
  // zeros pass against a 256-byte modulus.
  const uint8_t* pNumber = ulDataLen != 0 ? WithoutLeadingZeros(pData, &ulData) : pData;
  if (ulData > ulModulus) return CKR_DATA_LEN_RANGE;
  WipedBuffer recovered;
  if (!Recover(RSA_NO_PADDING, pSignature, ulSignatureLen, recovered)) return CKR_SIGNATURE_INVALID;
  CK_ULONG ulRecovered = recovered.Size();
  // The recovered block loses its leading zeros too, so both sides compare as numbers. Data 00 01
  // matches a block that is all zeros ending in 01.
  const uint8_t* pRecovered = WithoutLeadingZeros(recovered.Data(), &ulRecovered);
  if (ulRecovered != ulData || (ulData != 0 && std::memcmp(pRecovered, pNumber, ulData) != 0))
    return CKR_SIGNATURE_INVALID;
  return CKR_OK;
}

namespace {

// Hands recovered data out as C_VerifyRecover does.
CK_RV HandOut(const uint8_t* pData, CK_ULONG ulLength, uint8_t* pOut, CK_ULONG* pulOutLen) {
  // A null output skips the copy and reports only the length. Both callers have already checked
  // that pulOutLen is not null.
  if (pOut != nullptr) {
    if (*pulOutLen < ulLength) {
      MsgLogError(kTag, "ulDatalen <= dataLen!");
      *pulOutLen = ulLength;
      return CKR_BUFFER_TOO_SMALL;
    }
    if (ulLength != 0) std::memcpy(pOut, pData, ulLength);
  }
  *pulOutLen = ulLength;
  return CKR_OK;
}

}  // namespace

CK_RV CRSAKeyObj::VerifyRecover_Pad_PKCS(const uint8_t* pSignature, CK_ULONG ulSignatureLen, uint8_t* pOut,
                                         CK_ULONG* pulOutLen) {
  if (pulOutLen == nullptr) return CKR_ARGUMENTS_BAD;
  WipedBuffer recovered;
  if (!Recover(RSA_PKCS1_PADDING, pSignature, ulSignatureLen, recovered)) return CKR_SIGNATURE_INVALID;
  return HandOut(recovered.Data(), recovered.Size(), pOut, pulOutLen);
}

CK_RV CRSAKeyObj::VerifyRecover_Pad_X509(const uint8_t* pSignature, CK_ULONG ulSignatureLen, uint8_t* pOut,
                                         CK_ULONG* pulOutLen) {
  if (pulOutLen == nullptr) return CKR_ARGUMENTS_BAD;
  WipedBuffer recovered;
  if (!Recover(RSA_NO_PADDING, pSignature, ulSignatureLen, recovered)) return CKR_SIGNATURE_INVALID;
  CK_ULONG ulLength = recovered.Size();
  // Raw recovery hands out the number without leading zero bytes, so the length can be shorter
  // than the modulus, down to 0 for an all-zero block.
  const uint8_t* pData = WithoutLeadingZeros(recovered.Data(), &ulLength);
  return HandOut(pData, ulLength, pOut, pulOutLen);
}
