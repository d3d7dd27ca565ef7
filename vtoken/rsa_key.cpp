#include "vtoken/rsa_key.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <memory>

#include "vtoken/image_lock.h"

namespace vtoken {

namespace {

struct BnFree {
  void operator()(BIGNUM* bn) const { BN_clear_free(bn); }
};
using Bignum = std::unique_ptr<BIGNUM, BnFree>;

Bignum to_bn(const uint8_t* bytes, size_t size) {
  Bignum bn(BN_bin2bn(bytes, static_cast<int>(size), nullptr));
  if (!bn) throw TokenError("out of memory");
  return bn;
}

Bignum to_bn(const Bytes& bytes) { return to_bn(bytes.data(), bytes.size()); }

WipedBuffer from_bn(const BIGNUM* bn, size_t size) {
  WipedBuffer out(size);
  if (BN_bn2binpad(bn, out.Data(), static_cast<int>(size)) < 0) throw TokenError("RSA result too long");
  return out;
}

WipedBuffer key_param(EVP_PKEY* key, const char* name) {
  BIGNUM* raw = nullptr;
  if (!EVP_PKEY_get_bn_param(key, name, &raw)) throw TokenError("cannot read a generated RSA key");
  Bignum bn(raw);
  return from_bn(bn.get(), static_cast<size_t>(BN_num_bytes(bn.get())));
}

Bytes public_param(EVP_PKEY* key, const char* name) {
  const WipedBuffer value = key_param(key, name);
  return Bytes(value.begin(), value.end());
}

}  // namespace

RsaKeyPair generate_rsa_key(unsigned bits, const Bytes& public_exponent) {
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
      EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr), EVP_PKEY_CTX_free);
  Bignum e = to_bn(public_exponent);
  EVP_PKEY* raw = nullptr;
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), static_cast<int>(bits)) <= 0 ||
      EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx.get(), e.get()) <= 0 || EVP_PKEY_keygen(ctx.get(), &raw) <= 0)
    throw TokenError("RSA key generation failed");
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(raw, EVP_PKEY_free);
  RsaKeyPair pair;
  pair.modulus = public_param(key.get(), OSSL_PKEY_PARAM_RSA_N);
  pair.public_exponent = public_param(key.get(), OSSL_PKEY_PARAM_RSA_E);
  pair.private_exponent = key_param(key.get(), OSSL_PKEY_PARAM_RSA_D);
  return pair;
}

WipedBuffer rsa_raw(const Bytes& modulus, const WipedBuffer& exponent, const Bytes& input) {
  Bignum n = to_bn(modulus), d = to_bn(exponent.Data(), exponent.Size()), x = to_bn(input), result(BN_new());
  std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx(BN_CTX_new(), BN_CTX_free);
  if (!result || !ctx) throw TokenError("out of memory");
  BN_set_flags(d.get(), BN_FLG_CONSTTIME);
  if (!BN_mod_exp_mont_consttime(result.get(), x.get(), d.get(), n.get(), ctx.get(), nullptr))
    throw TokenError("RSA operation failed");
  return from_bn(result.get(), modulus.size());
}

bool below_modulus(const Bytes& input, const Bytes& modulus) {
  Bignum x = to_bn(input), n = to_bn(modulus);
  return BN_cmp(x.get(), n.get()) < 0;
}

}  // namespace vtoken
