// Keys for the key classes' tests, with OpenSSL as the independent oracle:
// an RSA key made once per test program, fixed DSA domain parameters of 1024
// bits with a 160-bit subgroup (also a prime and base for Diffie-Hellman that
// is no named group) and of 2048 bits with a 224-bit one, and the oracle's
// own RSA, DSA and Diffie-Hellman operations. The oracle works in OpenSSL's default library context, apart
// from the module's.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace keytest {

using Bytes = std::vector<uint8_t>;

struct RsaKey {
  std::shared_ptr<EVP_PKEY> oracle;  // the oracle's key
  Bytes n, e, d, p, q, dmp1, dmq1, iqmp;
};
// A 1024-bit key with exponent 65537, made on first use.
const RsaKey& Rsa1024();
// A fresh key of that size.
RsaKey NewRsaKey(unsigned bits);

// Raw RSA with the oracle: m^e or m^d mod n in a block of the modulus length.
Bytes PublicRaw(const RsaKey& key, const Bytes& block);
Bytes PrivateRaw(const RsaKey& key, const Bytes& block);
// Whether sig^e mod n is data in PKCS#1 v1.5 signature padding, for keys the
// oracle does not hold (one a token generated).
bool VerifiesPkcs1(const Bytes& n, const Bytes& e, const Bytes& signature, const Bytes& data);
// PKCS#1 v1.5 with the oracle.
bool OracleVerifyPkcs1(const RsaKey& key, const Bytes& signature, const Bytes& data);
// The same with the oracle's public key of modulus n and exponent e (a key
// generated elsewhere, whose public half the test has read).
bool OracleVerifyPkcs1(const Bytes& n, const Bytes& e, const Bytes& signature, const Bytes& data);
Bytes OracleSignPkcs1(const RsaKey& key, const Bytes& data);
Bytes OracleEncryptPkcs1(const RsaKey& key, const Bytes& data);
Bytes OracleDecryptPkcs1(const RsaKey& key, const Bytes& cipher);
// The oracle's key as DER PKCS#8, filled to whole 8-byte blocks with bytes
// a decoder must ignore, encrypted with three-key triple DES in CBC: what
// C_UnwrapKey takes with CKM_DES3_CBC.
Bytes OracleWrapPkcs8(const RsaKey& key, const Bytes& des3Key, const Bytes& iv);

// DSA domain parameters: p of 1024 bits, q of 160, g.
const Bytes& DsaP();
const Bytes& DsaQ();
const Bytes& DsaG();

// DSA domain parameters whose subgroup is longer than the module's 40-byte
// signature holds: p of 2048 bits, q of 224, g.
struct DsaDomain {
  Bytes p, q, g;
};
const DsaDomain& DsaWith224BitSubprime();

// The oracle's DSA key over those parameters (OpenSSL's default library
// context): the public key y, and with a private value x the key pair.
using PkeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
PkeyPtr OracleDsa(const Bytes& y, const Bytes& x = {});

// a^b mod m as big-endian bytes without leading zeros.
Bytes ModExp(const Bytes& a, const Bytes& b, const Bytes& m);
// Whether the private exponent d belongs to the public half (n, e): a
// number raised to d and then to e modulo n is that number again.
bool IsKeyPair(const Bytes& n, const Bytes& e, const Bytes& d);
// The bytes a hexadecimal text spells.
Bytes FromHex(const char* szHex);

}  // namespace keytest
