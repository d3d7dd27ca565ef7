/*
 * Builds and runs OpenSSL symmetric cipher contexts in the module's library context. StartCipher
 * fetches the cipher and sets it up in two steps: first the key length and RC2 bits, then the key
 * and IV. RunBlockCipher uses it for a single pass over whole blocks and hands back the chaining
 * IV.
 */
#include "p11/objects/evp_cipher.h"

#include <openssl/core_names.h>
#include <openssl/params.h>

#include <climits>

#include "p11/objects/crypto_library.h"

namespace {

struct CipherFree {
  void operator()(EVP_CIPHER* p) const { EVP_CIPHER_free(p); }
};
using CipherPtr = std::unique_ptr<EVP_CIPHER, CipherFree>;

}  // namespace

CipherCtxPtr StartCipher(const CipherKey& key, bool bEncrypt, const uint8_t* pIV) {
  // A null library context would be the application's default one.
  OSSL_LIB_CTX* pLibrary = ModuleLibCtx();
  if (pLibrary == nullptr || key.pKey == nullptr || key.keyLength == 0) return nullptr;
  const CipherPtr cipher(EVP_CIPHER_fetch(pLibrary, key.szName, nullptr));
  CipherCtxPtr context(EVP_CIPHER_CTX_new());
  if (cipher == nullptr || context == nullptr) return nullptr;
  size_t keyLength = key.keyLength;
  size_t rc2Bits = key.rc2Bits;
  OSSL_PARAM params[3];
  size_t n = 0;
  // A cipher whose key length is fixed refuses another one.
  if (static_cast<int>(keyLength) != EVP_CIPHER_get_key_length(cipher.get()))
    params[n++] = OSSL_PARAM_construct_size_t(OSSL_CIPHER_PARAM_KEYLEN, &keyLength);
  if (rc2Bits != 0) params[n++] = OSSL_PARAM_construct_size_t(OSSL_CIPHER_PARAM_RC2_KEYBITS, &rc2Bits);
  params[n] = OSSL_PARAM_construct_end();
  const int enc = bEncrypt ? 1 : 0;
  // The first init sets only the cipher and parameters, because the key length must be settled
  // before the key is given. The length check catches a cipher that ignored the request.
  if (EVP_CipherInit_ex2(context.get(), cipher.get(), nullptr, nullptr, enc, params) != 1 ||
      EVP_CIPHER_CTX_get_key_length(context.get()) != static_cast<int>(keyLength))
    return nullptr;
  // EVP_MAX_IV_LENGTH is enough for the IV of any cipher here.
  const uint8_t kZeros[EVP_MAX_IV_LENGTH] = {};
  const bool bIV = EVP_CIPHER_CTX_get_iv_length(context.get()) > 0;
  // Modes without an IV get null even when pIV is given. Padding is off, so the output is exactly
  // as long as the input.
  if (EVP_CipherInit_ex2(context.get(), nullptr, key.pKey, bIV ? (pIV != nullptr ? pIV : kZeros) : nullptr, enc,
                         nullptr) != 1 ||
      EVP_CIPHER_CTX_set_padding(context.get(), 0) != 1)
    return nullptr;
  return context;
}

bool RunBlockCipher(const CipherKey& key, bool bEncrypt, uint8_t* pIV, const uint8_t* pIn, uint8_t* pOut,
                    size_t length) {
  // EVP_CipherUpdate takes an int length, hence the INT_MAX limit.
  if (length > INT_MAX || (length != 0 && (pIn == nullptr || pOut == nullptr))) return false;
  const CipherCtxPtr context = StartCipher(key, bEncrypt, pIV);
  if (context == nullptr) return false;
  const int block = EVP_CIPHER_CTX_get_block_size(context.get());
  const int ivLength = EVP_CIPHER_CTX_get_iv_length(context.get());
  // For example, DES-CBC (8-byte blocks) takes 24 bytes but not 20, and RC4's block size of 1
  // takes any length. An IV given to a mode without one fails.
  if (block <= 0 || length % static_cast<size_t>(block) != 0 || (pIV != nullptr && ivLength <= 0)) return false;
  int written = 0;
  if (length != 0 &&
      (EVP_CipherUpdate(context.get(), pOut, &written, pIn, static_cast<int>(length)) != 1 ||
       static_cast<size_t>(written) != length))
    return false;
  // For CBC the updated IV is the last ciphertext block, which continues the chain on the next
  // run.
  return pIV == nullptr || EVP_CIPHER_CTX_get_updated_iv(context.get(), pIV, static_cast<size_t>(ivLength)) == 1;
}
