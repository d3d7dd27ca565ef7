/*
 * Secret keys for two ciphers whose block operations run only on the token. Each subclass passes a
 * TokenCipher record naming its key length, its key slot on the token and three CCryptToken member
 * functions (write key, encrypt, decrypt), and the shared code calls them through member pointers.
 * Every operation first checks that the user is logged in, then checks its arguments and lengths,
 * then proves the cached user PIN again and writes the key into the cipher's slot, and only then
 * sends block commands. ECB sends the whole input in one command. CBC chaining and PKCS padding
 * are done here, one command per block, and the caller's IV buffer is updated in place so that
 * consecutive calls continue one chain.
 */
#include "p11/objects/token_cipher_keys.h"

#include <cstring>

#include "p11/client/token_owner.h"
#include "p11/objects/object_storage.h"
#include "p11/token/card_change.h"
#include "p11/token/crypt_token.h"
#include "qvp11/pkcs11_vendor.h"

// m_Key is sized to the cipher's key length here, so SetKeyValue can copy into it without
// resizing.
CTokenCipherKeyObj::CTokenCipherKeyObj(CK_KEY_TYPE keyType, const TokenCipher& cipher)
    : CTypedSecretKeyObj(keyType), m_Cipher(cipher), m_Key(cipher.ulKeyLength) {}

// SSF33 key: its own KEY_LEN and key slot index, with the token's SSF33 write, encrypt and decrypt
// commands.
CSSF33KeyObj::CSSF33KeyObj()
    : CTokenCipherKeyObj(CKK_SSF33, {KEY_LEN, CCryptToken::SSF33_KEY_INDEX, &CCryptToken::cmd_WriteSSF33Key,
                                     &CCryptToken::cmd_SSF33Encrypt, &CCryptToken::cmd_SSF33Decrypt}) {}

// SCB2 key: the same shape as SSF33, with the SCB2 key slot and commands.
CSCB2KeyObj::CSCB2KeyObj()
    : CTokenCipherKeyObj(CKK_SCB2, {KEY_LEN, CCryptToken::SCB2_KEY_INDEX, &CCryptToken::cmd_WriteSCB2Key,
                                    &CCryptToken::cmd_SCB2Encrypt, &CCryptToken::cmd_SCB2Decrypt}) {}

// A longer value is accepted and only its first ulKeyLength bytes are kept. For example, the tests
// give 40 bytes and the key keeps 16 or 32 of them. A null or shorter value leaves the key
// unchanged and returns false.
bool CTokenCipherKeyObj::SetKeyValue(const uint8_t* pValue, CK_ULONG ulLength) {
  if (pValue == nullptr || ulLength < m_Cipher.ulKeyLength) return false;
  std::memcpy(m_Key.Data(), pValue, m_Cipher.ulKeyLength);
  return true;
}

// Runs first in every operation, so a caller who is not logged in gets CKR_USER_NOT_LOGGED_IN
// before any argument check and before anything is sent to the token. A key with no storage, or
// whose storage has no token, gives CKR_GENERAL_ERROR instead.
CK_RV CTokenCipherKeyObj::CheckLogin(CCryptToken** ppToken) {
  CCryptToken* pToken = GetToken() != nullptr ? GetToken()->GetCryptToken() : nullptr;
  if (pToken == nullptr) return CKR_GENERAL_ERROR;
  const CTokenOwner* pSlot = pToken->GetSlotPtr();
  if (pSlot == nullptr || !pSlot->IsUserLoggedIn()) return CKR_USER_NOT_LOGGED_IN;
  *ppToken = pToken;
  return CKR_OK;
}

// Runs on every operation, not once per key, so each call sends a PIN check and a key write before
// its block commands. If the PIN is refused, the function returns before the key write.
CK_RV CTokenCipherKeyObj::WriteKey(CCryptToken* pToken) {
  const CK_RV rv = pToken->ReVerifyUPin();
  if (rv != CKR_OK) return rv;
  // The value was read from the card when the operation began.
  const CCardChange change(pToken);
  return (pToken->*m_Cipher.pWriteKey)(m_Cipher.ucKeySlot, m_Key.Data(), m_Cipher.ulKeyLength);
}

// Picks the encrypt or decrypt command from the cipher record and sends ulLength bytes to the
// cipher's key slot.
CK_RV CTokenCipherKeyObj::Block(CCryptToken* pToken, bool bEncrypt, const uint8_t* pIn, uint8_t* pOut,
                                CK_ULONG ulLength) {
  return (pToken->*(bEncrypt ? m_Cipher.pEncrypt : m_Cipher.pDecrypt))(m_Cipher.ucKeySlot, pIn, pOut, ulLength);
}

// ------------------------------------------------------------------- ECB

CK_RV CTokenCipherKeyObj::Ecb(bool bEncrypt, const uint8_t* pIn, uint8_t* pOut, CK_ULONG ulLength) {
  // The checks come in this order: login, pointers, length, key write. A length that is not a
  // whole number of blocks therefore fails without writing the key.
  CCryptToken* pToken = nullptr;
  CK_RV rv = CheckLogin(&pToken);
  if (rv != CKR_OK) return rv;
  if (pIn == nullptr || pOut == nullptr) return CKR_ARGUMENTS_BAD;
  if (ulLength % BLOCK_LEN != 0) return CKR_DATA_LEN_RANGE;
  if ((rv = WriteKey(pToken)) != CKR_OK) return rv;
  // A zero length still writes the key but sends no block command.
  return ulLength == 0 ? CKR_OK : Block(pToken, bEncrypt, pIn, pOut, ulLength);
}

CK_RV CTokenCipherKeyObj::EncryptECB(const uint8_t* pIn, uint8_t* pOut, CK_ULONG ulLength) {
  return Ecb(true, pIn, pOut, ulLength);
}

CK_RV CTokenCipherKeyObj::DecryptECB(const uint8_t* pIn, uint8_t* pOut, CK_ULONG ulLength) {
  return Ecb(false, pIn, pOut, ulLength);
}

// ------------------------------------------------------------------- CBC

CK_RV CTokenCipherKeyObj::i_EncryptCBC(CCryptToken* pToken, uint8_t* pIV, const uint8_t* pIn, uint8_t* pOut,
                                       CK_ULONG ulLength) {
  // The IV buffer is used as the running chain value: input XOR chain, encrypted, then copied
  // back. On return it holds the last ciphertext block, so a 32-byte call and two 16-byte calls on
  // the same IV give the same output.
  for (CK_ULONG at = 0; at < ulLength; at += BLOCK_LEN) {
    for (CK_ULONG i = 0; i < BLOCK_LEN; ++i) pIV[i] ^= pIn[at + i];
    const CK_RV rv = Block(pToken, true, pIV, pOut + at, BLOCK_LEN);
    if (rv != CKR_OK) return rv;
    std::memcpy(pIV, pOut + at, BLOCK_LEN);
  }
  return CKR_OK;
}

// Each ciphertext block becomes the chain value for the next block. On return, pIV holds the last
// input block, ready for a following call.
CK_RV CTokenCipherKeyObj::i_DecryptCBC(CCryptToken* pToken, uint8_t* pIV, const uint8_t* pIn, uint8_t* pOut,
                                       CK_ULONG ulLength) {
  uint8_t cipherBlock[BLOCK_LEN];
  for (CK_ULONG at = 0; at < ulLength; at += BLOCK_LEN) {
    // Kept before the plaintext may overwrite it.
    std::memcpy(cipherBlock, pIn + at, BLOCK_LEN);
    const CK_RV rv = Block(pToken, false, cipherBlock, pOut + at, BLOCK_LEN);
    if (rv != CKR_OK) return rv;
    for (CK_ULONG i = 0; i < BLOCK_LEN; ++i) pOut[at + i] ^= pIV[i];
    std::memcpy(pIV, cipherBlock, BLOCK_LEN);
  }
  return CKR_OK;
}

CK_RV CTokenCipherKeyObj::EncryptCBC(const uint8_t* pIn, uint8_t* pOut, CK_ULONG ulLength, uint8_t* pIV) {
  CCryptToken* pToken = nullptr;
  CK_RV rv = CheckLogin(&pToken);
  if (rv != CKR_OK) return rv;
  if (pIn == nullptr || pOut == nullptr || pIV == nullptr) return CKR_ARGUMENTS_BAD;
  if (ulLength % BLOCK_LEN != 0) return CKR_DATA_LEN_RANGE;
  if ((rv = WriteKey(pToken)) != CKR_OK) return rv;
  return i_EncryptCBC(pToken, pIV, pIn, pOut, ulLength);
}

CK_RV CTokenCipherKeyObj::DecryptCBC(const uint8_t* pIn, uint8_t* pOut, CK_ULONG ulLength, uint8_t* pIV) {
  CCryptToken* pToken = nullptr;
  CK_RV rv = CheckLogin(&pToken);
  if (rv != CKR_OK) return rv;
  if (pIn == nullptr || pOut == nullptr || pIV == nullptr) return CKR_ARGUMENTS_BAD;
  if (ulLength % BLOCK_LEN != 0) return CKR_DATA_LEN_RANGE;
  if ((rv = WriteKey(pToken)) != CKR_OK) return rv;
  return i_DecryptCBC(pToken, pIV, pIn, pOut, ulLength);
}

// --------------------------------------------------------- CBC with padding

CK_RV CTokenCipherKeyObj::EncryptCBCPad(const uint8_t* pIn, CK_ULONG ulInLen, uint8_t* pOut, CK_ULONG* pulOutLen,
                                        uint8_t* pIV) {
  CCryptToken* pToken = nullptr;
  CK_RV rv = CheckLogin(&pToken);
  if (rv != CKR_OK) return rv;
  if ((pIn == nullptr && ulInLen != 0) || pulOutLen == nullptr || pIV == nullptr) return CKR_ARGUMENTS_BAD;
  // The padding length is always between 1 and BLOCK_LEN. For example, 21 bytes get 11 bytes of
  // padding (32 in total), while 16 bytes and 0 bytes each get a full block of 16.
  const CK_ULONG ulPad = BLOCK_LEN - ulInLen % BLOCK_LEN;
  const CK_ULONG ulTotal = ulInLen + ulPad;
  // A null output or a zero length only reports the padded size, and nothing is sent to the token.
  if (pOut == nullptr || *pulOutLen == 0) {
    *pulOutLen = ulTotal;
    return CKR_OK;
  }
  if (*pulOutLen < ulTotal) {
    *pulOutLen = ulTotal;
    return CKR_BUFFER_TOO_SMALL;
  }
  // The padded plaintext is built in a separate buffer so the caller's input is never extended or
  // changed.
  WipedBuffer padded;
  if (!padded.Allocate(ulTotal)) return CKR_HOST_MEMORY;
  if (ulInLen != 0) std::memcpy(padded.Data(), pIn, ulInLen);
  std::memset(padded.Data() + ulInLen, static_cast<int>(ulPad), ulPad);
  if ((rv = WriteKey(pToken)) != CKR_OK) return rv;
  if ((rv = i_EncryptCBC(pToken, pIV, padded.Data(), pOut, ulTotal)) != CKR_OK) return rv;
  *pulOutLen = ulTotal;
  return CKR_OK;
}

CK_RV CTokenCipherKeyObj::DecryptCBCPad(const uint8_t* pIn, CK_ULONG ulInLen, uint8_t* pOut, CK_ULONG* pulOutLen,
                                        uint8_t* pIV) {
  CCryptToken* pToken = nullptr;
  CK_RV rv = CheckLogin(&pToken);
  if (rv != CKR_OK) return rv;
  if (pIn == nullptr || pOut == nullptr || pulOutLen == nullptr || pIV == nullptr) return CKR_ARGUMENTS_BAD;
  // Ciphertext for padded CBC must be at least one block long.
  if (ulInLen == 0 || ulInLen % BLOCK_LEN != 0) return CKR_DATA_LEN_RANGE;
  // The output must hold the whole decrypted input, padding included, so 32 bytes of ciphertext
  // need 32 bytes of room even though less is returned.
  if (*pulOutLen < ulInLen) {
    *pulOutLen = ulInLen;
    return CKR_BUFFER_TOO_SMALL;
  }
  if ((rv = WriteKey(pToken)) != CKR_OK) return rv;
  if ((rv = i_DecryptCBC(pToken, pIV, pIn, pOut, ulInLen)) != CKR_OK) return rv;
  // The last byte gives the padding length, which must be between 1 and BLOCK_LEN, and that many
  // trailing bytes must all equal it. For example, 0x41 bytes followed by a final 3 fail the
  // check. On failure the output still holds the decrypted bytes.
  const uint8_t ucPad = pOut[ulInLen - 1];
  bool bValid = ucPad >= 1 && ucPad <= BLOCK_LEN;
  for (CK_ULONG i = 0; bValid && i < ucPad; ++i) bValid = pOut[ulInLen - 1 - i] == ucPad;
  if (!bValid) return CKR_DATA_INVALID;
  *pulOutLen = ulInLen - ucPad;
  return CKR_OK;
}
