// How key containers are named. An application names one in CKA_CONTAINER_NAME
// behind QV_CONTAINER_NAME_PREFIX; the module names the container of an RSA
// key after its modulus, so that a key pair and the certificate of the same
// key meet in one container.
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

// The container name of an RSA key: SHA-1 over the modulus bytes as given,
// as 40 upper-case hexadecimal digits followed by a NUL. False when the
// digest cannot be computed.
bool ContainerNameOfModulus(const uint8_t* pModulus, size_t length, char (&name)[CONTAINER_NAME_DERIVED_LEN]);

// What a certificate value says about the container of its key.
enum class CertificateKey {
  kRsa,             // the modulus, big-endian without leading zeros
  kNotRsa,          // a certificate whose key is not an RSA key
  kNotCertificate,  // not a DER X.509 certificate
  kUnreadable,      // a certificate whose public key cannot be read
};
CertificateKey RsaModulusOfCertificate(const uint8_t* pDer, size_t length, std::vector<uint8_t>* pModulus);

// The name a CKA_CONTAINER_NAME value holds: its bytes up to the first NUL.
std::string ContainerNameText(const CObjAttr& attribute);
