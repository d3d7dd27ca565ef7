/*
 * Produces reference RSA and DSA signatures with OpenSSL and checks signatures against them. MD2
 * is hashed with nettle. Hash mechanisms sign a DigestInfo block made of a fixed prefix and the
 * digest, while raw RSA left-pads the data with zeros to the modulus length. Verification uses
 * EVP_DigestVerify when the mechanism maps to an EVP digest name, and otherwise compares against
 * the PKCS#1 block. DSA signatures go through OpenSSL's DER (r, s) form, and each half is
 * converted to and from the module's 20-byte least-significant-first layout.
 */
#include "p11/api/tests/signature_oracle.h"

#include <nettle/md2.h>
#include <openssl/bn.h>
#include <openssl/dsa.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "tests/support/byte_builders.h"

namespace sigtest {

namespace {

using keytest::DsaG;
using keytest::DsaP;
using keytest::DsaQ;

// Only MD5 and SHA-1 get an EVP name. The nullptr for MD2, CKM_RSA_PKCS and the rest sends
// OracleRsaVerifies down its PKCS#1 block comparison instead.
const char* EvpDigestOf(CK_MECHANISM_TYPE mechanism) {
  switch (mechanism) {
    case CKM_MD5_RSA_PKCS: return "MD5";
    case CKM_SHA1_RSA_PKCS: return "SHA1";
    default: return nullptr;
  }
}

// nettle's init, update and digest run in one pass, so the result is MD2_DIGEST_SIZE bytes (16)
// whatever the input length.
Bytes Md2(const Bytes& data) {
  md2_ctx context;
  md2_init(&context);
  md2_update(&context, data.size(), data.data());
  Bytes digest(MD2_DIGEST_SIZE);
  md2_digest(&context, digest.size(), digest.data());
  return digest;
}

// The buffer starts at the largest EVP digest size and shrinks to the length EVP_Digest reports,
// for example 20 bytes for SHA1 and 16 for MD5.
Bytes Hash(const char* szName, const Bytes& data) {
  Bytes digest(EVP_MAX_MD_SIZE);
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_get_digestbyname(szName), nullptr);
  digest.resize(length);
  return digest;
}

using keytest::OracleDsa;
using keytest::PkeyPtr;

// A 20-byte number, most significant byte first, from or to the module's
// half (least significant first).
Bytes Reversed(Bytes half) {
  // Reversing is its own inverse, so the same helper turns the module's half into big-endian and
  // back.
  std::reverse(half.begin(), half.end());
  return half;
}

}  // namespace

// Each result is the prefix followed by the digest. For SHA-1 that is 15 prefix bytes plus 20
// digest bytes, 35 in all; for MD5 and MD2 it is 18 plus 16, 34 in all.
Bytes SignedBlockOf(CK_MECHANISM_TYPE mechanism, const Bytes& data) {
  static const Bytes kMd2Prefix = {0x30, 0x20, 0x30, 0x0c, 0x06, 0x08, 0x2a, 0x86, 0x48,
                                   0x86, 0xf7, 0x0d, 0x02, 0x02, 0x05, 0x00, 0x04, 0x10};
  static const Bytes kMd5Prefix = {0x30, 0x20, 0x30, 0x0c, 0x06, 0x08, 0x2a, 0x86, 0x48,
                                   0x86, 0xf7, 0x0d, 0x02, 0x05, 0x05, 0x00, 0x04, 0x10};
  static const Bytes kSha1Prefix = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e,
                                    0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14};
  // The default passes the data through unchanged, which covers CKM_RSA_PKCS and CKM_RSA_X_509.
  switch (mechanism) {
    case CKM_MD2_RSA_PKCS: return qvtest::Cat({kMd2Prefix, Md2(data)});
    case CKM_MD5_RSA_PKCS: return qvtest::Cat({kMd5Prefix, Hash("MD5", data)});
    case CKM_SHA1_RSA_PKCS: return qvtest::Cat({kSha1Prefix, Hash("SHA1", data)});
    default: return data;
  }
}

Bytes OracleRsaSign(const RsaKey& key, CK_MECHANISM_TYPE mechanism, const Bytes& data) {
  // Raw RSA right-aligns the data in a zero block of the modulus length before the private
  // operation. For example, a 128-byte modulus and the 19-byte test message give 109 zero bytes
  // followed by the message.
  if (mechanism == CKM_RSA_X_509) {
    Bytes block(key.n.size() - data.size(), 0);
    block.insert(block.end(), data.begin(), data.end());
    return keytest::PrivateRaw(key, block);
  }
  return keytest::OracleSignPkcs1(key, SignedBlockOf(mechanism, data));
}

bool OracleRsaVerifies(const RsaKey& key, CK_MECHANISM_TYPE mechanism, const Bytes& data, const Bytes& signature) {
  // A raw RSA signature is deterministic, so verifying it means comparing it with a freshly made
  // one.
  if (mechanism == CKM_RSA_X_509) return signature == OracleRsaSign(key, mechanism, data);
  const char* szDigest = EvpDigestOf(mechanism);
  // With no EVP digest, the signature is checked against the whole block from SignedBlockOf: MD2's
  // DigestInfo, or the data itself for CKM_RSA_PKCS.
  if (szDigest == nullptr) return keytest::OracleVerifyPkcs1(key, signature, SignedBlockOf(mechanism, data));
  // The digest name makes OpenSSL hash the data itself. The && skips EVP_DigestVerify if init
  // fails, and the context is freed on both paths.
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  const bool bValid =
      EVP_DigestVerifyInit_ex(ctx, nullptr, szDigest, nullptr, nullptr, key.oracle.get(), nullptr) == 1 &&
      EVP_DigestVerify(ctx, signature.data(), signature.size(), data.data(), data.size()) == 1;
  EVP_MD_CTX_free(ctx);
  return bValid;
}

// The static local is built once, on the first call. The public value is y = g^x mod p over the
// test domain parameters.
const DsaKey& Dsa() {
  static const DsaKey key = [] {
    DsaKey made;
    made.x = keytest::FromHex("3d1c52a3f0e8b7c41a9e6d05b2f7c8e1a4d3b290");
    made.y = keytest::ModExp(DsaG(), made.x, DsaP());
    return made;
  }();
  return key;
}

// OpenSSL signs into an 80-byte DER buffer, and length carries the buffer size in and the
// encoding's size out. A failed sign returns an empty result.
Bytes OracleDsaSign(const DsaKey& key, const Bytes& hash) {
  const PkeyPtr pKey = OracleDsa(key.y, key.x);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pKey.get(), nullptr);
  Bytes der(80);
  size_t length = der.size();
  const bool bSigned = EVP_PKEY_sign_init(ctx) == 1 && EVP_PKEY_sign(ctx, der.data(), &length, hash.data(), hash.size()) == 1;
  EVP_PKEY_CTX_free(ctx);
  if (!bSigned) return {};
  const unsigned char* p = der.data();
  // r and s are padded to 20 big-endian bytes each, then reversed, giving the module's 40-byte
  // r-then-s form.
  DSA_SIG* pSig = d2i_DSA_SIG(nullptr, &p, static_cast<long>(length));
  const BIGNUM* pR = nullptr;
  const BIGNUM* pS = nullptr;
  DSA_SIG_get0(pSig, &pR, &pS);
  Bytes r(20), s(20);
  BN_bn2binpad(pR, r.data(), 20);
  BN_bn2binpad(pS, s.data(), 20);
  DSA_SIG_free(pSig);
  return qvtest::Cat({Reversed(r), Reversed(s)});
}

bool OracleDsaVerifies(const DsaKey& key, const Bytes& hash, const Bytes& signature) {
  // Any size other than 40 bytes is refused before OpenSSL is involved.
  if (signature.size() != 40) return false;
  const Bytes r = Reversed(Bytes(signature.begin(), signature.begin() + 20));
  const Bytes s = Reversed(Bytes(signature.begin() + 20, signature.end()));
  DSA_SIG* pSig = DSA_SIG_new();
  // DSA_SIG_set0 takes both BIGNUMs, so they are released by DSA_SIG_free.
  DSA_SIG_set0(pSig, BN_bin2bn(r.data(), 20, nullptr), BN_bin2bn(s.data(), 20, nullptr));
  unsigned char* pDer = nullptr;
  // i2d_DSA_SIG allocates pDer, which stays alive through the verify and is released by
  // OPENSSL_free at the end.
  const int length = i2d_DSA_SIG(pSig, &pDer);
  DSA_SIG_free(pSig);
  // The key is built from y alone, since verifying needs only the public half.
  const PkeyPtr pKey = OracleDsa(key.y);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pKey.get(), nullptr);
  const bool bValid = length > 0 && EVP_PKEY_verify_init(ctx) == 1 &&
                      EVP_PKEY_verify(ctx, pDer, static_cast<size_t>(length), hash.data(), hash.size()) == 1;
  EVP_PKEY_CTX_free(ctx);
  OPENSSL_free(pDer);
  return bValid;
}

}  // namespace sigtest
