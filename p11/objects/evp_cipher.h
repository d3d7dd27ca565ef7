// The object layer's symmetric ciphers, fetched by name from the module's
// library context (crypto_library.h): single DES, RC2 and RC4 from its
// legacy provider, two- and three-key triple DES from the default one. Key
// schedules and stream states live in OpenSSL's cipher contexts, which wipe
// them when they are freed.
#pragma once

#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <memory>

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
};
using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// A cipher and the key for it.
struct CipherKey {
  const char* szName;  // "DES-ECB", "DES-EDE3-CBC", "RC2-CBC", "RC4", ...
  const uint8_t* pKey;
  size_t keyLength;    // the cipher's own, or any its variable length takes
  size_t rc2Bits;      // RC2's effective key bits; 0 for other ciphers
};

// A context set up for one direction, without padding; with an IV for the
// modes that take one (pIV null: zeros). Null when the cipher is not there,
// or does not take the key (a fixed key length other than keyLength).
CipherCtxPtr StartCipher(const CipherKey& key, bool bEncrypt, const uint8_t* pIV);

// Encrypts or decrypts length bytes, a multiple of the cipher's block, in
// one run of a new context. pIV is null for ECB; for CBC it holds the IV on
// entry and the last ciphertext block on return, so that runs on the same
// IV continue one chain. pIn and pOut may be the same buffer. False, the IV
// untouched, for a length that is not whole blocks or a failing cipher.
bool RunBlockCipher(const CipherKey& key, bool bEncrypt, uint8_t* pIV, const uint8_t* pIn, uint8_t* pOut,
                    size_t length);
