// The secret keys of the token's own block ciphers, SSF33 (CKK_SSF33) and
// SCB2 (CKK_SCB2): 16-byte blocks that only the token computes. Before every
// operation the key is written into the cipher's key slot (10 for SSF33, 11
// for SCB2), which all keys of the kind share in every process; the token
// then encrypts or decrypts raw blocks, and CBC chaining and PKCS padding are
// done here, one token command per block. Not on 0x02020354 tokens.
//
// The caller holds the slot transaction and the token lock, so nothing
// comes between the key write and the blocks of one call.
#pragma once

#include <cstddef>
#include <cstdint>

#include <p11-kit/pkcs11.h>

#include "p11/objects/typed_secret_key.h"
#include "runtime/wiped_buffer.h"

class CCryptToken;

class CTokenCipherKeyObj : public CTypedSecretKeyObj {
 public:
  static constexpr CK_ULONG BLOCK_LEN = 16;

  // Takes the first key-length bytes of the value for the next operations;
  // false, the key unchanged, for a shorter value.
  bool SetKeyValue(const uint8_t* pValue, CK_ULONG ulLength);

  // Every operation checks first that a user is logged in on the token's
  // slot (CKR_USER_NOT_LOGGED_IN, nothing sent) and its arguments, then has
  // the token verify the cached user PIN again and writes the key into the
  // slot; their codes come back as they are. Then:
  //   - ECB: the whole input in one token command; CBC: one command per
  //     block, the 16-byte IV carrying the chain from call to call; pIn and
  //     pOut may be the same buffer. CKR_ARGUMENTS_BAD for a null buffer,
  //     CKR_DATA_LEN_RANGE for a length that is not whole blocks.
  //   - A block command that fails ends the call with its code; the blocks
  //     before it stay written and the IV holds no usable chain.
  CK_RV EncryptECB(const uint8_t* pIn, uint8_t* pOut, CK_ULONG ulLength);
  CK_RV DecryptECB(const uint8_t* pIn, uint8_t* pOut, CK_ULONG ulLength);
  CK_RV EncryptCBC(const uint8_t* pIn, uint8_t* pOut, CK_ULONG ulLength, uint8_t* pIV);
  CK_RV DecryptCBC(const uint8_t* pIn, uint8_t* pOut, CK_ULONG ulLength, uint8_t* pIV);
  // CBC with PKCS padding of 1 to 16 bytes. Encryption: a null output or a
  // zero *pulOutLen learns the padded length; a smaller one gives
  // CKR_BUFFER_TOO_SMALL with it. Decryption writes the whole padded
  // plaintext, so the output must hold ulInLen bytes (CKR_BUFFER_TOO_SMALL
  // with ulInLen otherwise); padding that is not 1 to 16 bytes of its own
  // length gives CKR_DATA_INVALID; *pulOutLen becomes the plaintext's length
  // and the padding stays behind it.
  CK_RV EncryptCBCPad(const uint8_t* pIn, CK_ULONG ulInLen, uint8_t* pOut, CK_ULONG* pulOutLen, uint8_t* pIV);
  CK_RV DecryptCBCPad(const uint8_t* pIn, CK_ULONG ulInLen, uint8_t* pOut, CK_ULONG* pulOutLen, uint8_t* pIV);

 protected:
  // How the token runs the cipher.
  struct TokenCipher {
    CK_ULONG ulKeyLength;
    uint8_t ucKeySlot;
    CK_RV (CCryptToken::*pWriteKey)(uint8_t ucKeyIndex, const uint8_t* pKey, CK_ULONG ulLength);
    CK_RV (CCryptToken::*pEncrypt)(uint8_t ucKeyIndex, const uint8_t* pIn, uint8_t* pOut, CK_ULONG ulLength);
    CK_RV (CCryptToken::*pDecrypt)(uint8_t ucKeyIndex, const uint8_t* pIn, uint8_t* pOut, CK_ULONG ulLength);
  };
  CTokenCipherKeyObj(CK_KEY_TYPE keyType, const TokenCipher& cipher);

 private:
  // A user logged in on the token's slot, and the token itself.
  CK_RV CheckLogin(CCryptToken** ppToken);
  // The PIN verified again and the key written into the slot.
  CK_RV WriteKey(CCryptToken* pToken);
  CK_RV Block(CCryptToken* pToken, bool bEncrypt, const uint8_t* pIn, uint8_t* pOut, CK_ULONG ulLength);
  CK_RV i_EncryptCBC(CCryptToken* pToken, uint8_t* pIV, const uint8_t* pIn, uint8_t* pOut, CK_ULONG ulLength);
  CK_RV i_DecryptCBC(CCryptToken* pToken, uint8_t* pIV, const uint8_t* pIn, uint8_t* pOut, CK_ULONG ulLength);
  CK_RV Ecb(bool bEncrypt, const uint8_t* pIn, uint8_t* pOut, CK_ULONG ulLength);

  TokenCipher m_Cipher;
  WipedBuffer m_Key;
};

class CSSF33KeyObj : public CTokenCipherKeyObj {
 public:
  static constexpr CK_ULONG KEY_LEN = 16;
  CSSF33KeyObj();
};

class CSCB2KeyObj : public CTokenCipherKeyObj {
 public:
  static constexpr CK_ULONG KEY_LEN = 32;
  CSCB2KeyObj();
};
