/*
 * Turns key material and attribute values into container names. It strips the application prefix,
 * hashes key bytes with SHA-1 into hexadecimal text, pulls an RSA modulus or subjectPublicKey
 * bytes out of a DER certificate, and reads a stored name up to its NUL. CertificateKeyBytes feeds
 * ContainerNameOfModulus, so a certificate and its RSA key pair hash the same modulus bytes.
 */
#include "p11/objects/container_name.h"

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <climits>
#include <cstring>
#include <memory>

#include "p11/objects/crypto_library.h"
#include "p11/objects/digest_object.h"
#include "p11/objects/obj_attr.h"
#include "qvp11/pkcs11_vendor.h"
#include "runtime/hex_string.h"

bool StripContainerPrefix(const CK_ATTRIBUTE& entry, CK_ATTRIBUTE* pStripped) {
  if (entry.pValue == nullptr || entry.ulValueLen < QV_CONTAINER_NAME_PREFIX_LEN ||
      std::memcmp(entry.pValue, QV_CONTAINER_NAME_PREFIX, QV_CONTAINER_NAME_PREFIX_LEN) != 0)
    return false;
  *pStripped = entry;
  // The stripped entry points into the caller's buffer and stays usable only as long as that value
  // does; its length shrinks by exactly the prefix length.
  pStripped->pValue = static_cast<uint8_t*>(entry.pValue) + QV_CONTAINER_NAME_PREFIX_LEN;
  pStripped->ulValueLen = entry.ulValueLen - QV_CONTAINER_NAME_PREFIX_LEN;
  return true;
}

bool ContainerNameOfModulus(const uint8_t* pModulus, size_t length, char (&name)[CONTAINER_NAME_DERIVED_LEN]) {
  CSHA1Obj sha1;
  uint8_t digest[20];
  if (sha1.Init() != 1 || sha1.Update(pModulus, length) != 1 || sha1.Final(digest) != 1) return false;
  // The whole 41-byte array is offered as room: two digits for each of the 20 digest bytes, plus
  // the NUL.
  int32_t size = sizeof name;
  return BinToHexString(digest, sizeof digest, name, &size);
}

CertificateKey CertificateKeyBytes(const uint8_t* pDer, size_t length, std::vector<uint8_t>* pKeyBytes) {
  using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;
  using BignumPtr = std::unique_ptr<BIGNUM, decltype(&BN_free)>;
  // d2i_X509 takes a long length, so inputs longer than LONG_MAX are refused before the cast
  // below.
  if (pDer == nullptr || length == 0 || length > LONG_MAX) return CertificateKey::kNotCertificate;
  X509Ptr certificate(X509_new_ex(ModuleLibCtx(), nullptr), X509_free);
  if (certificate == nullptr) return CertificateKey::kNotCertificate;
  X509* pCertificate = certificate.get();
  const unsigned char* p = pDer;
  if (d2i_X509(&pCertificate, &p, static_cast<long>(length)) == nullptr) {
    certificate.release();  // freed by the failed decoding
    return CertificateKey::kNotCertificate;
  }
  // X509_get0_pubkey returns a key owned by the certificate, so it is not freed here.
  EVP_PKEY* pKey = X509_get0_pubkey(pCertificate);
  if (pKey == nullptr) return CertificateKey::kUnreadable;
  // An RSA-PSS key is an RSA key whose use is restricted: its modulus names
  // its container as a plain RSA key's does.
  if (!EVP_PKEY_is_a(pKey, "RSA") && !EVP_PKEY_is_a(pKey, "RSA-PSS")) {
    const ASN1_BIT_STRING* pBits = X509_get0_pubkey_bitstr(pCertificate);
    if (pBits == nullptr) return CertificateKey::kUnreadable;
    const uint8_t* pData = ASN1_STRING_get0_data(pBits);
    // The bytes are copied out because the certificate, and with it pBits, is freed on return.
    pKeyBytes->assign(pData, pData + ASN1_STRING_length(pBits));
    return CertificateKey::kRead;
  }
  BIGNUM* pN = nullptr;
  if (EVP_PKEY_get_bn_param(pKey, OSSL_PKEY_PARAM_RSA_N, &pN) != 1) return CertificateKey::kUnreadable;
  BignumPtr n(pN, BN_free);
  // BN_num_bytes gives the minimal big-endian length, so a 2048-bit modulus fills 256 bytes.
  pKeyBytes->resize(static_cast<size_t>(BN_num_bytes(pN)));
  BN_bn2bin(pN, pKeyBytes->data());
  return CertificateKey::kRead;
}

std::string ContainerNameText(const CObjAttr& attribute) {
  const uint8_t* pValue = attribute.GetValuePtr();
  if (pValue == nullptr) return std::string();
  // strnlen bounds the scan by the stored length, so a value with no NUL yields all its bytes, and
  // "abc\0xyz" yields "abc".
  const size_t length = strnlen(reinterpret_cast<const char*>(pValue), attribute.GetValueLen());
  return std::string(reinterpret_cast<const char*>(pValue), length);
}
