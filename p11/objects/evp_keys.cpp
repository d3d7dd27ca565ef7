/*
 * Converts between byte strings, OpenSSL big numbers and EVP keys in the module's library context.
 * PkeyOf builds a key from named numbers, GenerateFromParameters makes a pair from a parameter
 * key, and ComponentOf extracts numbers again, so the key classes pass their numbers through these
 * helpers.
 */
#include "p11/objects/evp_keys.h"

#include <openssl/core_names.h>
#include <openssl/params.h>

#include <new>
#include <vector>

#include "p11/objects/crypto_library.h"
#include "runtime/wiped_buffer.h"

BignumPtr BignumOf(const uint8_t* pBytes, size_t length) {
  // BN_bin2bn takes an int length.
  if (length > INT32_MAX) return nullptr;
  // Gives BN_bin2bn a real pointer for zero bytes, so the result is 0.
  static const uint8_t kNone = 0;
  return BignumPtr(BN_bin2bn(length != 0 ? pBytes : &kNone, static_cast<int>(length), nullptr));
}

bool BytesOf(const BIGNUM* pNumber, WipedBuffer& out) {
  // For example, 0x0100 has 9 bits and so gives 2 bytes; zero gives none, and the conversion is
  // skipped.
  const int length = BN_num_bytes(pNumber);
  if (!out.Allocate(static_cast<size_t>(length))) return false;
  return length == 0 || BN_bn2bin(pNumber, out.Data()) == length;
}

bool LittleEndianBytesOf(const BIGNUM* pNumber, size_t length, uint8_t* pOut) {
  // BN_bn2lebinpad returns -1 when the number needs more than length bytes.
  return length <= INT32_MAX && BN_bn2lebinpad(pNumber, pOut, static_cast<int>(length)) == static_cast<int>(length);
}

size_t SignificantBytes(const uint8_t* pBytes, size_t length) {
  // For example, {00, 00, 12, 34} gives 2.
  size_t skipped = 0;
  while (skipped < length && pBytes[skipped] == 0) ++skipped;
  return length - skipped;
}

PkeyPtr PkeyOf(const char* szAlgorithm, int selection, std::initializer_list<KeyComponent> components) try {
  // OpenSSL takes big numbers as native-endian byte strings; each lives in a
  // buffer that is wiped afterwards.
  std::vector<WipedBuffer> numbers;
  std::vector<OSSL_PARAM> params;
  numbers.reserve(components.size());
  for (const KeyComponent& component : components) {
    if (component.pValue == nullptr) continue;
    // One byte over the minimum, so zero still gets a one-byte buffer rather than an empty one.
    const int length = BN_num_bytes(component.pValue) + 1;
    numbers.emplace_back(static_cast<size_t>(length));
    // The parameters point into numbers, and reserve keeps those buffers from moving while params
    // still refers to them.
    if (BN_bn2nativepad(component.pValue, numbers.back().Data(), length) != length) return nullptr;
    params.push_back(OSSL_PARAM_construct_BN(component.szName, numbers.back().Data(), numbers.back().Size()));
  }
  params.push_back(OSSL_PARAM_construct_end());
  PkeyCtxPtr context = ContextOf(szAlgorithm);
  EVP_PKEY* pKey = nullptr;
  // fromdata builds the key from the parameter array, whose end marker stops OpenSSL's scan.
  if (context == nullptr || EVP_PKEY_fromdata_init(context.get()) != 1 ||
      EVP_PKEY_fromdata(context.get(), &pKey, selection, params.data()) != 1)
    return nullptr;
  return PkeyPtr(pKey);
} catch (const std::bad_alloc&) {
  return nullptr;
}

// A null library context would be the application's default one.
PkeyCtxPtr ContextOf(EVP_PKEY* pKey) {
  OSSL_LIB_CTX* pLibrary = ModuleLibCtx();
  if (pLibrary == nullptr || pKey == nullptr) return nullptr;
  return PkeyCtxPtr(EVP_PKEY_CTX_new_from_pkey(pLibrary, pKey, nullptr));
}

PkeyCtxPtr ContextOf(const char* szAlgorithm) {
  OSSL_LIB_CTX* pLibrary = ModuleLibCtx();
  if (pLibrary == nullptr) return nullptr;
  return PkeyCtxPtr(EVP_PKEY_CTX_new_from_name(pLibrary, szAlgorithm, nullptr));
}

PkeyPtr GenerateFromParameters(EVP_PKEY* pParameters) {
  const PkeyCtxPtr context = ContextOf(pParameters);
  EVP_PKEY* pKey = nullptr;
  // A null parameter key gives a null context and so a null result.
  if (context == nullptr || EVP_PKEY_keygen_init(context.get()) != 1 || EVP_PKEY_keygen(context.get(), &pKey) != 1)
    return nullptr;
  return PkeyPtr(pKey);
}

BignumPtr ComponentOf(const EVP_PKEY* pKey, const char* szName) {
  BIGNUM* pNumber = nullptr;
  // With a null *pNumber, OpenSSL allocates a new number, which the returned pointer then owns.
  if (EVP_PKEY_get_bn_param(pKey, szName, &pNumber) != 1) return nullptr;
  return BignumPtr(pNumber);
}
