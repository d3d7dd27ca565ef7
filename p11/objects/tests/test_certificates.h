// X.509 certificates for the object layer's tests, made with OpenSSL once per
// test program: one with an RSA key, one with an EC key.
#pragma once

#include <cstdint>
#include <vector>

struct TestCertificate {
  std::vector<uint8_t> der;
  // The RSA modulus, big-endian without leading zeros; empty for other keys.
  std::vector<uint8_t> modulus;
  // The certificate's serial number as a DER INTEGER (02 04 00 A1 B2 C3).
  std::vector<uint8_t> serialDer;
};

const TestCertificate& RsaTestCertificate();
const TestCertificate& EcTestCertificate();
