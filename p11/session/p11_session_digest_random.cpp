// The session's digests and random numbers.
#include <memory>

#include "p11/objects/digest_object.h"
#include "p11/session/p11_session.h"
#include "p11/token/crypt_token.h"

namespace {

// Maps a digest mechanism to a new digest object. Any other mechanism gives nullptr, which
// DigestInit returns as CKR_MECHANISM_INVALID.
std::unique_ptr<CDigestObj> MakeDigest(CK_MECHANISM_TYPE type) {
  switch (type) {
    case CKM_MD2: return std::make_unique<CMD2Obj>();
    case CKM_MD5: return std::make_unique<CMD5Obj>();
    case CKM_SHA_1: return std::make_unique<CSHA1Obj>();
    default: return nullptr;
  }
}

// Random generation, for the length of one call.
class CRandomOperation {
 public:
  // Marks OP_RANDOM active when constructed, and the destructor ends it. Every return out of
  // GenerateRandom after the object is built therefore clears the mark, including the return of
  // the token call.
  explicit CRandomOperation(CP11Session* pSession) : m_pSession(pSession) {
    m_pSession->SetActive(CP11Session::OP_RANDOM);
  }
  ~CRandomOperation() { m_pSession->EndOperation(CP11Session::OP_RANDOM); }
  // Copying is deleted so that no second object's destructor ends the same operation.
  CRandomOperation(const CRandomOperation&) = delete;
  CRandomOperation& operator=(const CRandomOperation&) = delete;

 private:
  CP11Session* m_pSession;
};

}  // namespace

CK_RV CP11Session::DigestInit(const CK_MECHANISM* pMechanism) {
  if (pMechanism == nullptr) return CKR_ARGUMENTS_BAD;
  // Admission is checked before anything is torn down, so a refused call leaves whatever runs
  // untouched. After that, any earlier digest is ended before m_pDigest is replaced.
  if (!Admits(OP_DIGEST)) return CKR_OPERATION_ACTIVE;
  EndOperation(OP_DIGEST);
  m_pDigest = MakeDigest(pMechanism->mechanism);
  // The earlier digest was already ended above, so an unknown mechanism leaves no digest running.
  if (m_pDigest == nullptr) return CKR_MECHANISM_INVALID;
  // SetActive is reached only after Init succeeds. A failed Init ends the operation and returns
  // CKR_FUNCTION_FAILED.
  if (m_pDigest->Init() != 1) {
    EndOperation(OP_DIGEST);
    return CKR_FUNCTION_FAILED;
  }
  SetActive(OP_DIGEST);
  return CKR_OK;
}

CK_RV CP11Session::Digest(const CK_BYTE* pData, CK_ULONG ulDataLen, CK_BYTE* pDigest, CK_ULONG* pulDigestLen) {
  if (!IsActive(OP_DIGEST)) return CKR_OPERATION_NOT_INITIALIZED;
  if (pulDigestLen == nullptr || (pData == nullptr && ulDataLen != 0)) {
    EndOperation(OP_DIGEST);
    return CKR_ARGUMENTS_BAD;
  }
  // The data is hashed once the digest has somewhere to go.
  if (pDigest != nullptr && *pulDigestLen >= m_pDigest->GetDigestLength() &&
      m_pDigest->Update(pData, ulDataLen) != 1) {
    EndOperation(OP_DIGEST);
    return CKR_FUNCTION_FAILED;
  }
  return FinishDigest(pDigest, pulDigestLen);
}

CK_RV CP11Session::DigestUpdate(const CK_BYTE* pPart, CK_ULONG ulPartLen) {
  // A failure of either kind ends the digest. Success keeps it active for further parts or
  // DigestFinal.
  if (!IsActive(OP_DIGEST)) return CKR_OPERATION_NOT_INITIALIZED;
  CK_RV rv = CKR_OK;
  if (pPart == nullptr && ulPartLen != 0) {
    rv = CKR_ARGUMENTS_BAD;
  } else if (m_pDigest->Update(pPart, ulPartLen) != 1) {
    rv = CKR_FUNCTION_FAILED;
  }
  if (rv != CKR_OK) EndOperation(OP_DIGEST);
  return rv;
}

CK_RV CP11Session::DigestFinal(CK_BYTE* pDigest, CK_ULONG* pulDigestLen) {
  if (!IsActive(OP_DIGEST)) return CKR_OPERATION_NOT_INITIALIZED;
  if (pulDigestLen == nullptr) {
    EndOperation(OP_DIGEST);
    return CKR_ARGUMENTS_BAD;
  }
  return FinishDigest(pDigest, pulDigestLen);
}

CK_RV CP11Session::FinishDigest(CK_BYTE* pDigest, CK_ULONG* pulDigestLen) {
  const CK_ULONG ulLength = m_pDigest->GetDigestLength();
  // Room is judged before *pulDigestLen is overwritten with the digest length.
  const bool bRoom = *pulDigestLen >= ulLength;
  *pulDigestLen = ulLength;
  // A null buffer is a length query: the length is written back, CKR_OK is returned and the digest
  // stays active. A buffer that is too small also keeps it.
  if (pDigest == nullptr) return CKR_OK;
  if (!bRoom) return CKR_BUFFER_TOO_SMALL;
  const bool bDone = m_pDigest->Final(pDigest) == 1;
  // Once Final has run, the operation ends whether or not Final succeeded.
  EndOperation(OP_DIGEST);
  return bDone ? CKR_OK : CKR_FUNCTION_FAILED;
}

CK_RV CP11Session::SeedRandom(const CK_BYTE* pSeed, CK_ULONG ulSeedLen) {
  if (!Admits(OP_RANDOM)) return CKR_OPERATION_ACTIVE;
  // Only the admission and argument checks decide the result.
  return pSeed == nullptr && ulSeedLen != 0 ? CKR_ARGUMENTS_BAD : CKR_OK;
}

CK_RV CP11Session::GenerateRandom(CCryptToken* pToken, CK_BYTE* pRandomData, CK_ULONG ulLength) {
  if (!Admits(OP_RANDOM)) return CKR_OPERATION_ACTIVE;
  // A zero length succeeds before the pointer checks, so a null buffer with length 0 returns
  // CKR_OK.
  if (ulLength == 0) return CKR_OK;
  if (pRandomData == nullptr) return CKR_ARGUMENTS_BAD;
  if (pToken == nullptr) return CKR_GENERAL_ERROR;
  // OP_RANDOM stays marked only while cmd_GenRandom runs. The token's result is returned as it is.
  CRandomOperation running(this);
  return pToken->cmd_GenRandom(pRandomData, ulLength);
}
