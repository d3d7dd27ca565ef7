/*
 * Keeps one RC4 key stream in an OpenSSL cipher context: SetKey swaps in a stream from NewStream
 * only once it exists, and each Crypt call carries on from where the previous call left the
 * stream.
 */
#include "p11/objects/rc4_key_object.h"

#include <climits>

CipherCtxPtr CRC4KeyObj::NewStream(const uint8_t* pValue, CK_ULONG ulLength) {
  if (ulLength == 0 || ulLength > MAX_KEY_LEN) return nullptr;
  return StartCipher(CipherKey{"RC4", pValue, ulLength, 0}, true, nullptr);
}

bool CRC4KeyObj::SetKey(const uint8_t* pValue, CK_ULONG ulLength) {
  CipherCtxPtr stream = NewStream(pValue, ulLength);
  if (stream == nullptr) return false;
  m_pStream = std::move(stream);
  return true;
}

bool CRC4KeyObj::Crypt(const uint8_t* pIn, uint8_t* pOut, CK_ULONG ulLength) {
  // The length is capped at INT_MAX because EVP_CipherUpdate takes an int. A zero length succeeds
  // without touching the stream or the buffers.
  if (m_pStream == nullptr || ulLength > INT_MAX || (ulLength != 0 && (pIn == nullptr || pOut == nullptr)))
    return false;
  int written = 0;
  return ulLength == 0 || (EVP_CipherUpdate(m_pStream.get(), pOut, &written, pIn, static_cast<int>(ulLength)) == 1 &&
                           static_cast<CK_ULONG>(written) == ulLength);
}
