/*
 * Generates an RSA-1024 key with OpenSSL and copies its eight numbers out as unsigned big-endian
 * byte vectors. It then builds PKCS#11 object templates whose value pointers refer into those
 * vectors and into file-level constants, so a template is usable only while its RsaKeyNumbers
 * object lives unchanged. The destructor wipes the private numbers.
 */
#include "bench/rsa_key_numbers.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

namespace qvbench {

namespace {

// Static storage, so that the CKA_CLASS and CKA_KEY_TYPE entries can point at these after the
// template is returned.
const CK_OBJECT_CLASS kPrivateClass = CKO_PRIVATE_KEY;
const CK_OBJECT_CLASS kPublicClass = CKO_PUBLIC_KEY;
const CK_KEY_TYPE kRsa = CKK_RSA;

// Reads one named number, and a missing one yields an empty vector. BN_num_bytes gives the
// shortest length, so an exponent of 65537 comes out as the three bytes 01 00 01.
RsaKeyNumbers::Bytes Number(const EVP_PKEY* key, const char* name) {
  BIGNUM* number = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &number) != 1) return {};
  RsaKeyNumbers::Bytes bytes(static_cast<size_t>(BN_num_bytes(number)));
  BN_bn2bin(number, bytes.data());
  BN_clear_free(number);
  return bytes;
}

CK_ATTRIBUTE Entry(CK_ATTRIBUTE_TYPE type, const RsaKeyNumbers::Bytes& value) {
  return {type, const_cast<uint8_t*>(value.data()), value.size()};
}

}  // namespace

RsaKeyNumbers RsaKeyNumbers::Generate1024() {
  RsaKeyNumbers numbers;
  EVP_PKEY* key = EVP_RSA_gen(1024);
  if (key == nullptr) return numbers;
  numbers.n = Number(key, OSSL_PKEY_PARAM_RSA_N);
  numbers.e = Number(key, OSSL_PKEY_PARAM_RSA_E);
  numbers.d = Number(key, OSSL_PKEY_PARAM_RSA_D);
  numbers.p = Number(key, OSSL_PKEY_PARAM_RSA_FACTOR1);
  numbers.q = Number(key, OSSL_PKEY_PARAM_RSA_FACTOR2);
  numbers.dmp1 = Number(key, OSSL_PKEY_PARAM_RSA_EXPONENT1);
  numbers.dmq1 = Number(key, OSSL_PKEY_PARAM_RSA_EXPONENT2);
  numbers.iqmp = Number(key, OSSL_PKEY_PARAM_RSA_COEFFICIENT1);
  EVP_PKEY_free(key);
  return numbers;
}

RsaKeyNumbers::~RsaKeyNumbers() {
  // Only the private numbers are wiped; n and e are left as they are.
  for (Bytes* secret : {&d, &p, &q, &dmp1, &dmq1, &iqmp}) OPENSSL_cleanse(secret->data(), secret->size());
}

std::vector<CK_ATTRIBUTE> RsaKeyNumbers::PrivateTemplate(const std::vector<CK_ATTRIBUTE>& extra) const {
  std::vector<CK_ATTRIBUTE> entries = {
      {CKA_CLASS, const_cast<CK_OBJECT_CLASS*>(&kPrivateClass), sizeof kPrivateClass},
      {CKA_KEY_TYPE, const_cast<CK_KEY_TYPE*>(&kRsa), sizeof kRsa},
      Entry(CKA_MODULUS, n),
      Entry(CKA_PUBLIC_EXPONENT, e),
      Entry(CKA_PRIVATE_EXPONENT, d),
      Entry(CKA_PRIME_1, p),
      Entry(CKA_PRIME_2, q),
      Entry(CKA_EXPONENT_1, dmp1),
      Entry(CKA_EXPONENT_2, dmq1),
      Entry(CKA_COEFFICIENT, iqmp),
  };
  // The caller's entries come after the key's own; only their pointers are copied, not the values
  // those pointers refer to.
  entries.insert(entries.end(), extra.begin(), extra.end());
  return entries;
}

std::vector<CK_ATTRIBUTE> RsaKeyNumbers::PublicTemplate(const std::vector<CK_ATTRIBUTE>& extra) const {
  std::vector<CK_ATTRIBUTE> entries = {
      {CKA_CLASS, const_cast<CK_OBJECT_CLASS*>(&kPublicClass), sizeof kPublicClass},
      {CKA_KEY_TYPE, const_cast<CK_KEY_TYPE*>(&kRsa), sizeof kRsa},
      Entry(CKA_MODULUS, n),
      Entry(CKA_PUBLIC_EXPONENT, e),
  };
  entries.insert(entries.end(), extra.begin(), extra.end());
  return entries;
}

}  // namespace qvbench
