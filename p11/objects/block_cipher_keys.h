// The secret keys whose 8-byte block cipher the module runs itself with
// OpenSSL: single DES (CKK_DES), two-key and three-key triple DES (CKK_DES2,
// CKK_DES3) and RC2 (CKK_RC2). The session sets the key from CKA_VALUE at
// each initialisation (SetKey) and then runs ECB or CBC over whole blocks;
// the key stays in the object, wiped when replaced or destroyed. A session's
// operation takes a cipher context of its own from the key (StartOperation).
#pragma once

#include <cstddef>
#include <cstdint>

#include <p11-kit/pkcs11.h>

#include "p11/objects/evp_cipher.h"
#include "p11/objects/typed_secret_key.h"
#include "runtime/wiped_buffer.h"

class CBlockCipherKeyObj : public CTypedSecretKeyObj {
 public:
  static constexpr CK_ULONG BLOCK_LEN = 8;

  // ulLength bytes (a multiple of BLOCK_LEN) from pIn to pOut, which may be
  // the same buffer. CBC takes the 8-byte IV and leaves the last ciphertext
  // block in it, so that calls on the same IV continue one chain. False
  // before SetKey, for a length that is not whole blocks, or when OpenSSL
  // fails.
  bool EncryptECB(const uint8_t* pIn, uint8_t* pOut, CK_ULONG ulLength);
  bool DecryptECB(const uint8_t* pIn, uint8_t* pOut, CK_ULONG ulLength);
  bool EncryptCBC(const uint8_t* pIn, uint8_t* pOut, CK_ULONG ulLength, uint8_t* pIV);
  bool DecryptCBC(const uint8_t* pIn, uint8_t* pOut, CK_ULONG ulLength, uint8_t* pIV);
  // A cipher context of its own for one operation, keyed with what SetKey
  // last took: CBC from the 8-byte IV, or ECB when pIV is null. It keeps the
  // key schedule and the CBC chain from call to call, so that a later SetKey
  // (another session's operation with other RC2 bits) changes nothing in it.
  // Null before SetKey or when OpenSSL fails.
  CipherCtxPtr StartOperation(bool bEncrypt, const uint8_t* pIV) const;

 protected:
  CBlockCipherKeyObj(CK_KEY_TYPE keyType, const char* szEcb, const char* szCbc)
      : CTypedSecretKeyObj(keyType), m_szEcb(szEcb), m_szCbc(szCbc) {}
  // Keeps the key bytes (and RC2's effective bits) for the operations.
  bool TakeKey(const uint8_t* pKey, size_t length, size_t rc2Bits = 0);

 private:
  bool Run(const char* szCipher, bool bEncrypt, uint8_t* pIV, const uint8_t* pIn, uint8_t* pOut, CK_ULONG ulLength);

  const char* m_szEcb;
  const char* m_szCbc;
  WipedBuffer m_Key;
  size_t m_Rc2Bits = 0;
};

// The key's value decides the key as DES does it: without parity or
// weak-key checks (parity bits are ignored), and bytes beyond the key's
// length are ignored. SetKey is false, the key unchanged, for a shorter value.
class CDESKeyObj : public CBlockCipherKeyObj {
 public:
  static constexpr CK_ULONG KEY_LEN = 8;
  CDESKeyObj() : CBlockCipherKeyObj(CKK_DES, "DES-ECB", "DES-CBC") {}
  bool SetKey(const uint8_t* pValue, CK_ULONG ulLength);
};

// K1 = bytes 0 to 7, K2 = bytes 8 to 15; K1 serves as the third key too.
class C2DESKeyObj : public CBlockCipherKeyObj {
 public:
  static constexpr CK_ULONG KEY_LEN = 16;
  C2DESKeyObj() : CBlockCipherKeyObj(CKK_DES2, "DES-EDE-ECB", "DES-EDE-CBC") {}
  bool SetKey(const uint8_t* pValue, CK_ULONG ulLength);
};

// K1, K2, K3 = bytes 0 to 7, 8 to 15, 16 to 23.
class C3DESKeyObj : public CBlockCipherKeyObj {
 public:
  static constexpr CK_ULONG KEY_LEN = 24;
  C3DESKeyObj() : CBlockCipherKeyObj(CKK_DES3, "DES-EDE3-ECB", "DES-EDE3-CBC") {}
  bool SetKey(const uint8_t* pValue, CK_ULONG ulLength);
};

// RC2 with the whole value (1 to 128 bytes) as its key and the effective key
// bits of the mechanism parameter, as OpenSSL's RC2 takes them (0 and values
// above 1024 mean 1024). SetKey is false for a value of another length.
class CRC2KeyObj : public CBlockCipherKeyObj {
 public:
  static constexpr CK_ULONG MAX_KEY_LEN = 128;
  CRC2KeyObj() : CBlockCipherKeyObj(CKK_RC2, "RC2-ECB", "RC2-CBC") {}
  bool SetKey(const uint8_t* pValue, CK_ULONG ulLength, uint32_t ulEffectiveBits);
};
