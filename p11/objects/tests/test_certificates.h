// X.509 certificates for the object layer's tests, made with OpenSSL once per
// test program: one with an RSA key, one with an RSA-PSS key (rsassaPss), one
// with an EC key, and one whose key OpenSSL cannot read.
#pragma once

#include <cstdint>
#include <vector>

struct TestCertificate {
  std::vector<uint8_t> der;
  // The RSA or RSA-PSS modulus, big-endian without leading zeros; empty for
  // other keys.
  std::vector<uint8_t> modulus;
  // The bytes of the key's subjectPublicKey bit string, as OpenSSL encodes
  // the key on its own (not read from the certificate).
  std::vector<uint8_t> publicKeyBits;
  // The certificate's serial number as a DER INTEGER (02 04 00 A1 B2 C3).
  std::vector<uint8_t> serialDer;
};

const TestCertificate& RsaTestCertificate();
const TestCertificate& RsaPssTestCertificate();
const TestCertificate& EcTestCertificate();
// The RSA certificate with its subjectPublicKey bytes no longer an
// RSAPublicKey (a SET where the SEQUENCE begins): still DER X.509.
const TestCertificate& UnreadableKeyTestCertificate();
