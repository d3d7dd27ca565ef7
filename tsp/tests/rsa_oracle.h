// OpenSSL on the host side of RSA tests: public keys from the components the
// driver reads back, PKCS#1 encryption and signature recovery.
#pragma once

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include "tsp/tests/test_bytes.h"

namespace rsaoracle {

inline EVP_PKEY* PublicKey(const Bytes& n, const Bytes& e) {
  BIGNUM* bn = BN_bin2bn(n.data(), int(n.size()), nullptr);
  BIGNUM* be = BN_bin2bn(e.data(), int(e.size()), nullptr);
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, bn);
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, be);
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  EVP_PKEY* key = nullptr;
  EVP_PKEY_fromdata_init(ctx);
  EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params);
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  BN_free(bn);
  BN_free(be);
  return key;
}

// padding: RSA_PKCS1_PADDING or RSA_NO_PADDING.
inline Bytes Encrypt(EVP_PKEY* key, const Bytes& plain, int padding) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  EVP_PKEY_encrypt_init(ctx);
  EVP_PKEY_CTX_set_rsa_padding(ctx, padding);
  size_t len = 0;
  EVP_PKEY_encrypt(ctx, nullptr, &len, plain.data(), plain.size());
  Bytes out(len);
  if (EVP_PKEY_encrypt(ctx, out.data(), &len, plain.data(), plain.size()) != 1) out.clear();
  out.resize(out.empty() ? 0 : len);
  EVP_PKEY_CTX_free(ctx);
  return out;
}

// What a signature made by the private key recovers to; empty when it does
// not verify under the padding.
inline Bytes Recover(EVP_PKEY* key, const Bytes& signature, int padding) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  EVP_PKEY_verify_recover_init(ctx);
  EVP_PKEY_CTX_set_rsa_padding(ctx, padding);
  size_t len = 0;
  EVP_PKEY_verify_recover(ctx, nullptr, &len, signature.data(), signature.size());
  Bytes out(len);
  if (EVP_PKEY_verify_recover(ctx, out.data(), &len, signature.data(), signature.size()) != 1)
    out.clear();
  else
    out.resize(len);
  EVP_PKEY_CTX_free(ctx);
  return out;
}

// A fresh RSA key pair with the given public exponent; components big-endian.
struct KeyPair {
  Bytes n, e, d;
};
inline KeyPair Generate(unsigned bits, unsigned long exponent) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  EVP_PKEY_keygen_init(ctx);
  EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, int(bits));
  BIGNUM* e = BN_new();
  BN_set_word(e, exponent);
  EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx, e);
  EVP_PKEY* key = nullptr;
  EVP_PKEY_keygen(ctx, &key);
  KeyPair pair;
  for (auto [name, out] : {std::pair{OSSL_PKEY_PARAM_RSA_N, &pair.n},
                           std::pair{OSSL_PKEY_PARAM_RSA_E, &pair.e},
                           std::pair{OSSL_PKEY_PARAM_RSA_D, &pair.d}}) {
    BIGNUM* bn = nullptr;
    EVP_PKEY_get_bn_param(key, name, &bn);
    out->resize(size_t(BN_num_bytes(bn)));
    BN_bn2bin(bn, out->data());
    BN_free(bn);
  }
  BN_free(e);
  EVP_PKEY_free(key);
  EVP_PKEY_CTX_free(ctx);
  return pair;
}

}  // namespace rsaoracle
