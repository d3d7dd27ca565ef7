// An RC4 key (CKK_RC4). The session starts a key stream from CKA_VALUE at
// each initialisation (SetKey); the stream goes on from one call to the next
// until the next SetKey, for every session that uses the key. Its state is
// wiped when replaced or destroyed.
#pragma once

#include <cstdint>

#include <p11-kit/pkcs11.h>

#include "p11/objects/evp_cipher.h"
#include "p11/objects/typed_secret_key.h"

class CRC4KeyObj : public CTypedSecretKeyObj {
 public:
  static constexpr CK_ULONG MAX_KEY_LEN = 256;
  CRC4KeyObj() : CTypedSecretKeyObj(CKK_RC4) {}

  // A new stream keyed with the whole value (1 to 256 bytes); false, the
  // old stream kept, for another length or when OpenSSL fails.
  bool SetKey(const uint8_t* pValue, CK_ULONG ulLength);
  // A stream of its own keyed with the value as SetKey takes it, for an
  // operation that must not share its stream position with other users of
  // the key; null for another length or when OpenSSL fails.
  static CipherCtxPtr NewStream(const uint8_t* pValue, CK_ULONG ulLength);
  // The next ulLength bytes of the stream XORed onto pIn into pOut (the
  // same for encryption and decryption; the buffers may be the same). False
  // before SetKey.
  bool Crypt(const uint8_t* pIn, uint8_t* pOut, CK_ULONG ulLength);

 private:
  CipherCtxPtr m_pStream;
};
