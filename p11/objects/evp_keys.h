// The object layer's keys as OpenSSL holds them: big numbers, and EVP_PKEYs
// of the module's library context (crypto_library.h) made from and taken
// apart into their components. Every big number is cleared when it goes, and
// every byte string that carried a component on the way is wiped.
#pragma once

#include <openssl/bn.h>
#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>

class WipedBuffer;

struct BignumClearFree {
  void operator()(BIGNUM* p) const { BN_clear_free(p); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
using BignumPtr = std::unique_ptr<BIGNUM, BignumClearFree>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

// The unsigned big-endian number in those bytes (no bytes: 0); null when it
// cannot be had.
BignumPtr BignumOf(const uint8_t* pBytes, size_t length);
// The number's bytes(x) = (significant bits + 7) / 8 bytes, big-endian (none
// for 0). False when they cannot be held.
bool BytesOf(const BIGNUM* pNumber, WipedBuffer& out);
// The number in exactly `length` bytes, little-endian (least significant
// byte first), zero bytes at the high end; false when it does not fit.
bool LittleEndianBytesOf(const BIGNUM* pNumber, size_t length, uint8_t* pOut);
// The number of significant bytes of a big-endian byte string.
size_t SignificantBytes(const uint8_t* pBytes, size_t length);

// One named component of a key (OSSL_PKEY_PARAM_RSA_N, "p", "priv", ...);
// absent when null.
struct KeyComponent {
  const char* szName;
  const BIGNUM* pValue;
};
// A key of that algorithm ("RSA", "DSA", "DH") with these components,
// selection EVP_PKEY_PUBLIC_KEY, EVP_PKEY_KEYPAIR or EVP_PKEY_KEY_PARAMETERS.
// Null when OpenSSL does not take them.
PkeyPtr PkeyOf(const char* szAlgorithm, int selection, std::initializer_list<KeyComponent> components);
// A context for an operation with the key, or for generating a key of that
// algorithm, in the module's library context; null when it cannot be had.
PkeyCtxPtr ContextOf(EVP_PKEY* pKey);
PkeyCtxPtr ContextOf(const char* szAlgorithm);
// A new key pair from the parameters of pParameters (a DSA or DH key made
// with EVP_PKEY_KEY_PARAMETERS); null when it cannot be generated.
PkeyPtr GenerateFromParameters(EVP_PKEY* pParameters);
// One component of a key; null when the key lacks it.
BignumPtr ComponentOf(const EVP_PKEY* pKey, const char* szName);
