// How key containers are named. An application names one in CKA_CONTAINER_NAME
// behind QV_CONTAINER_NAME_PREFIX; the module names the container of an RSA
// key after its modulus, so that a key pair and the certificate of the same
// key meet in one container, and that of a certificate with a key of another
// type after the key's bytes in the certificate.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <p11-kit/pkcs11.h>

class CObjAttr;

// The length of a derived name: 40 hexadecimal digits and a NUL.
constexpr size_t CONTAINER_NAME_DERIVED_LEN = 41;

// The entry without its prefix, pointing into the caller's value; false when
// the value does not begin with QV_CONTAINER_NAME_PREFIX.
bool StripContainerPrefix(const CK_ATTRIBUTE& entry, CK_ATTRIBUTE* pStripped);

// The container name of a key: SHA-1 over its bytes as given (an RSA
// modulus, or what CertificateKeyBytes gives), as 40 upper-case hexadecimal
// digits followed by a NUL. False when the digest cannot be computed.
bool ContainerNameOfModulus(const uint8_t* pModulus, size_t length, char (&name)[CONTAINER_NAME_DERIVED_LEN]);

// What a certificate value says about the container of its key. The bytes
// its name is derived from are, for an RSA key (rsaEncryption or RSASSA-PSS),
// the modulus (big-endian without leading zeros), which its key pair's name
// is derived from too; for a key of any other type, those of the
// certificate's subjectPublicKey bit string, without its count of unused
// bits.
enum class CertificateKey {
  kRead,            // *pKeyBytes holds them
  kNotCertificate,  // not a DER X.509 certificate
  kUnreadable,      // a certificate whose public key OpenSSL cannot read
};
CertificateKey CertificateKeyBytes(const uint8_t* pDer, size_t length, std::vector<uint8_t>* pKeyBytes);

// The name a CKA_CONTAINER_NAME value holds: its bytes up to the first NUL.
std::string ContainerNameText(const CObjAttr& attribute);
