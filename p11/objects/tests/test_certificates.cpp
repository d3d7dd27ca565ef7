/*
 * Builds self-signed X.509 certificates with OpenSSL, one per key type. Each accessor keeps its
 * certificate in a function-local static, so it is made once per process. Make takes ownership of
 * the key and records the certificate's DER, its serial as DER, the key's subjectPublicKey bytes
 * from a separate encoding, and the RSA modulus when there is one. The unreadable-key certificate
 * is a copy of the RSA one with the first byte of its key bits overwritten in both the DER and the
 * recorded bits.
 */
#include "p11/objects/tests/test_certificates.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <algorithm>
#include <stdexcept>

namespace {

TestCertificate Make(EVP_PKEY* pKey) {
  // A failed key generation throws here. Because a static whose initialiser throws is retried on
  // the next call, a later accessor call tries again.
  if (pKey == nullptr) throw std::runtime_error("no test key");
  X509* pCert = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(pCert), 0xA1B2C3);
  X509_gmtime_adj(X509_getm_notBefore(pCert), 0);
  // The certificate is valid for 86400 seconds, one day from the moment it is made.
  X509_gmtime_adj(X509_getm_notAfter(pCert), 86400);
  X509_NAME* pName = X509_get_subject_name(pCert);
  X509_NAME_add_entry_by_txt(pName, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("object tests"), -1,
                             -1, 0);
  // The issuer is the subject, and the certificate is signed with its own key, so it is
  // self-signed.
  X509_set_issuer_name(pCert, pName);
  X509_set_pubkey(pCert, pKey);
  if (X509_sign(pCert, pKey, EVP_sha256()) == 0) throw std::runtime_error("cannot sign the test certificate");

  TestCertificate made;
  unsigned char* pDer = nullptr;
  const int length = i2d_X509(pCert, &pDer);
  made.der.assign(pDer, pDer + length);
  OPENSSL_free(pDer);
  unsigned char* pSerial = nullptr;
  const int serialLength = i2d_ASN1_INTEGER(X509_get_serialNumber(pCert), &pSerial);
  made.serialDer.assign(pSerial, pSerial + serialLength);
  OPENSSL_free(pSerial);
  X509_PUBKEY* pPublic = nullptr;
  const unsigned char* pBits = nullptr;
  int bitsLength = 0;
  // The bits come from a fresh X509_PUBKEY built from the key, not from the certificate's own
  // field.
  if (X509_PUBKEY_set(&pPublic, pKey) != 1 ||
      X509_PUBKEY_get0_param(nullptr, &pBits, &bitsLength, nullptr, pPublic) != 1)
    throw std::runtime_error("cannot encode the test key");
  made.publicKeyBits.assign(pBits, pBits + bitsLength);
  X509_PUBKEY_free(pPublic);
  BIGNUM* pN = nullptr;
  // Only RSA and RSA-PSS keys fill modulus; for any other key it stays empty.
  if ((EVP_PKEY_is_a(pKey, "RSA") || EVP_PKEY_is_a(pKey, "RSA-PSS")) &&
      EVP_PKEY_get_bn_param(pKey, OSSL_PKEY_PARAM_RSA_N, &pN) == 1) {
    made.modulus.resize(static_cast<size_t>(BN_num_bytes(pN)));
    BN_bn2bin(pN, made.modulus.data());
    BN_free(pN);
  }
  X509_free(pCert);
  // Make frees the key, so callers hand over their only reference.
  EVP_PKEY_free(pKey);
  return made;
}

}  // namespace

const TestCertificate& RsaTestCertificate() {
  static const TestCertificate made = Make(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(1024)));
  return made;
}

const TestCertificate& RsaPssTestCertificate() {
  static const TestCertificate made = [] {
    EVP_PKEY_CTX* pContext = EVP_PKEY_CTX_new_from_name(nullptr, "RSA-PSS", nullptr);
    EVP_PKEY* pKey = nullptr;
    if (pContext == nullptr || EVP_PKEY_keygen_init(pContext) != 1 ||
        EVP_PKEY_CTX_set_rsa_keygen_bits(pContext, 1024) != 1 || EVP_PKEY_keygen(pContext, &pKey) != 1)
      pKey = nullptr;
    EVP_PKEY_CTX_free(pContext);
    return Make(pKey);
  }();
  return made;
}

const TestCertificate& EcTestCertificate() {
  static const TestCertificate made = Make(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  return made;
}

const TestCertificate& UnreadableKeyTestCertificate() {
  static const TestCertificate made = [] {
    TestCertificate broken = RsaTestCertificate();
    // Finds the key bits inside the certificate's DER. Both copies are changed so that
    // publicKeyBits still matches what the DER holds.
    const auto at = std::search(broken.der.begin(), broken.der.end(), broken.publicKeyBits.begin(),
                                broken.publicKeyBits.end());
    if (at == broken.der.end()) throw std::runtime_error("no key in the test certificate");
    *at = 0x31;
    broken.publicKeyBits[0] = 0x31;
    return broken;
  }();
  return made;
}
