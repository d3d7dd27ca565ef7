/*
 * Runs OpenSSL digests from the module's library context. The algorithm and context are fetched on
 * the first Init and reused by later ones, and m_bStarted keeps Update and Final to the time
 * between an Init and a Final.
 */
#include <openssl/evp.h>

#include "p11/objects/crypto_library.h"
#include "p11/objects/digest_object.h"

CEvpDigestObj::CEvpDigestObj(const char* szName, size_t length) : m_szName(szName), m_Length(length) {}

CEvpDigestObj::~CEvpDigestObj() {
  EVP_MD_CTX_free(m_pContext);  // cleanses the state
  EVP_MD_free(m_pMd);
}

int CEvpDigestObj::Init() {
  // Cleared first, so a failed Init leaves Update and Final refusing.
  m_bStarted = false;
  OSSL_LIB_CTX* pLibrary = ModuleLibCtx();
  if (pLibrary == nullptr) return 0;
  // Fetched once, then kept until destruction.
  if (m_pMd == nullptr) m_pMd = EVP_MD_fetch(pLibrary, m_szName, nullptr);
  if (m_pContext == nullptr) m_pContext = EVP_MD_CTX_new();
  if (m_pMd == nullptr || m_pContext == nullptr || EVP_DigestInit_ex(m_pContext, m_pMd, nullptr) != 1) return 0;
  m_bStarted = true;
  return 1;
}

int CEvpDigestObj::Update(const uint8_t* pData, size_t length) {
  if (!m_bStarted || (pData == nullptr && length != 0)) return 0;
  return length == 0 || EVP_DigestUpdate(m_pContext, pData, length) == 1 ? 1 : 0;
}

int CEvpDigestObj::Final(uint8_t* pOut) {
  if (!m_bStarted) return 0;
  // A null output is a length probe: the digest stays open and can still take data.
  if (pOut == nullptr) return 1;
  m_bStarted = false;
  return EVP_DigestFinal_ex(m_pContext, pOut, nullptr) == 1 ? 1 : 0;
}
