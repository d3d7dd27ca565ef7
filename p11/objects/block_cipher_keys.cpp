/*
 * Keeps a block-cipher key's bytes in a wiped buffer and hands them to RunBlockCipher for one-shot
 * calls, or to StartCipher for a context of its own. Each call also passes the ECB or CBC cipher
 * name the subclass gave and RC2's effective bits. Each subclass's SetKey checks the value's
 * length and then calls TakeKey.
 */
#include "p11/objects/block_cipher_keys.h"

#include "p11/objects/evp_cipher.h"

bool CBlockCipherKeyObj::TakeKey(const uint8_t* pKey, size_t length, size_t rc2Bits) {
  if (pKey == nullptr || length == 0) return false;
  // The copy goes into a fresh buffer and is moved in only on success, so a failed Assign leaves
  // the previous key and bits in place.
  WipedBuffer key;
  if (!key.Assign(pKey, length)) return false;
  m_Key = std::move(key);
  m_Rc2Bits = rc2Bits;
  return true;
}

bool CBlockCipherKeyObj::Run(const char* szCipher, bool bEncrypt, uint8_t* pIV, const uint8_t* pIn, uint8_t* pOut,
                             CK_ULONG ulLength) {
  if (m_Key.Empty()) return false;
  return RunBlockCipher(CipherKey{szCipher, m_Key.Data(), m_Key.Size(), m_Rc2Bits}, bEncrypt, pIV, pIn, pOut,
                        ulLength);
}

bool CBlockCipherKeyObj::EncryptECB(const uint8_t* pIn, uint8_t* pOut, CK_ULONG ulLength) {
  return Run(m_szEcb, true, nullptr, pIn, pOut, ulLength);
}

bool CBlockCipherKeyObj::DecryptECB(const uint8_t* pIn, uint8_t* pOut, CK_ULONG ulLength) {
  return Run(m_szEcb, false, nullptr, pIn, pOut, ulLength);
}

bool CBlockCipherKeyObj::EncryptCBC(const uint8_t* pIn, uint8_t* pOut, CK_ULONG ulLength, uint8_t* pIV) {
  // A null IV fails before Run, because CBC reads the chain from the IV and leaves its last block
  // there.
  return pIV != nullptr && Run(m_szCbc, true, pIV, pIn, pOut, ulLength);
}

bool CBlockCipherKeyObj::DecryptCBC(const uint8_t* pIn, uint8_t* pOut, CK_ULONG ulLength, uint8_t* pIV) {
  return pIV != nullptr && Run(m_szCbc, false, pIV, pIn, pOut, ulLength);
}

CipherCtxPtr CBlockCipherKeyObj::StartOperation(bool bEncrypt, const uint8_t* pIV) const {
  if (m_Key.Empty()) return nullptr;
  // The IV alone picks the mode: a non-null IV selects the CBC name, a null one the ECB name.
  return StartCipher(CipherKey{pIV != nullptr ? m_szCbc : m_szEcb, m_Key.Data(), m_Key.Size(), m_Rc2Bits}, bEncrypt,
                     pIV);
}

bool CDESKeyObj::SetKey(const uint8_t* pValue, CK_ULONG ulLength) {
  // Only the first KEY_LEN bytes are kept, so a 10-byte value keeps 8 and a 7-byte value fails.
  return ulLength >= KEY_LEN && TakeKey(pValue, KEY_LEN);
}

bool C2DESKeyObj::SetKey(const uint8_t* pValue, CK_ULONG ulLength) {
  return ulLength >= KEY_LEN && TakeKey(pValue, KEY_LEN);
}

bool C3DESKeyObj::SetKey(const uint8_t* pValue, CK_ULONG ulLength) {
  return ulLength >= KEY_LEN && TakeKey(pValue, KEY_LEN);
}

bool CRC2KeyObj::SetKey(const uint8_t* pValue, CK_ULONG ulLength, uint32_t ulEffectiveBits) {
  constexpr uint32_t kMaxBits = 1024;
  // Out-of-range bits fall back to the maximum: 0 or 2000 becomes 1024, while 40 stays 40.
  const size_t bits = ulEffectiveBits == 0 || ulEffectiveBits > kMaxBits ? kMaxBits : ulEffectiveBits;
  return ulLength != 0 && ulLength <= MAX_KEY_LEN && TakeKey(pValue, ulLength, bits);
}
