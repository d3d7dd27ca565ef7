/*
 * Test key material and reference computations for the object tests. RSA keys come from OpenSSL
 * and are split into big-endian byte strings. Raw RSA and PKCS#1 v1.5 checks are done with BIGNUM
 * modular exponentiation. Sign, encrypt, decrypt and verify go through EVP as oracles. A PKCS#8
 * encoding is wrapped under triple DES CBC. DSA keys are built from fixed domain parameters.
 * ModExp drops leading zero bytes, so Block pads results back to the modulus length wherever
 * fixed-size blocks are compared.
 */
#include "p11/objects/tests/test_key_material.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstring>
#include <string>

namespace keytest {

namespace {

// Returns an empty result when the key lacks the parameter. The bytes have no leading zeros, and
// BN_clear_free wipes the number because some parts are private.
Bytes Part(EVP_PKEY* pKey, const char* szName) {
  BIGNUM* pNumber = nullptr;
  if (EVP_PKEY_get_bn_param(pKey, szName, &pNumber) != 1) return {};
  Bytes bytes(static_cast<size_t>(BN_num_bytes(pNumber)));
  BN_bn2bin(pNumber, bytes.data());
  BN_clear_free(pNumber);
  return bytes;
}

// One PKCS#1 operation of the oracle; empty on failure.
template <typename Init, typename Run>
Bytes Operate(EVP_PKEY* pKey, int padding, const Bytes& in, Init init, Run run) {
  // 512 bytes is enough output for moduli up to 4096 bits. length goes in as the buffer size and
  // comes back as the bytes written. A failure at any of the three steps gives an empty result.
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pKey, nullptr);
  Bytes out(512);
  size_t length = out.size();
  const bool bDone = init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, padding) == 1 &&
                     run(ctx, out.data(), &length, in.data(), in.size()) == 1;
  EVP_PKEY_CTX_free(ctx);
  if (!bDone) return {};
  out.resize(length);
  return out;
}

}  // namespace

RsaKey NewRsaKey(unsigned bits) {
  RsaKey key;
  // oracle owns the EVP key, and each component after it is a copy of one of its parameters.
  key.oracle.reset(EVP_RSA_gen(bits), EVP_PKEY_free);
  EVP_PKEY* pKey = key.oracle.get();
  key.n = Part(pKey, OSSL_PKEY_PARAM_RSA_N);
  key.e = Part(pKey, OSSL_PKEY_PARAM_RSA_E);
  key.d = Part(pKey, OSSL_PKEY_PARAM_RSA_D);
  key.p = Part(pKey, OSSL_PKEY_PARAM_RSA_FACTOR1);
  key.q = Part(pKey, OSSL_PKEY_PARAM_RSA_FACTOR2);
  key.dmp1 = Part(pKey, OSSL_PKEY_PARAM_RSA_EXPONENT1);
  key.dmq1 = Part(pKey, OSSL_PKEY_PARAM_RSA_EXPONENT2);
  key.iqmp = Part(pKey, OSSL_PKEY_PARAM_RSA_COEFFICIENT1);
  return key;
}

// Generated once per process and shared by every test that asks for it.
const RsaKey& Rsa1024() {
  static const RsaKey key = NewRsaKey(1024);
  return key;
}

// The result has no leading zeros, and a zero result is empty. Callers that compare against a
// fixed-size block must pad it with Block.
Bytes ModExp(const Bytes& a, const Bytes& b, const Bytes& m) {
  BIGNUM* pA = BN_bin2bn(a.data(), static_cast<int>(a.size()), nullptr);
  BIGNUM* pB = BN_bin2bn(b.data(), static_cast<int>(b.size()), nullptr);
  BIGNUM* pM = BN_bin2bn(m.data(), static_cast<int>(m.size()), nullptr);
  BIGNUM* pR = BN_new();
  BN_CTX* ctx = BN_CTX_new();
  BN_mod_exp(pR, pA, pB, pM, ctx);
  Bytes out(static_cast<size_t>(BN_num_bytes(pR)));
  BN_bn2bin(pR, out.data());
  BN_CTX_free(ctx);
  for (BIGNUM* p : {pA, pB, pM, pR}) BN_free(p);
  return out;
}

bool IsKeyPair(const Bytes& n, const Bytes& e, const Bytes& d) {
  // Raising this number to d and then to e modulo n returns it only when the exponents invert each
  // other. Its first byte, 0x5A, is non-zero, so ModExp's trimmed output can be compared with it
  // directly.
  const Bytes number = {0x5A, 0x17, 0xC3, 0x2E, 0x91};
  return !n.empty() && !e.empty() && !d.empty() && ModExp(ModExp(number, d, n), e, n) == number;
}

namespace {

// Left-pads with zeros to length. The number must be no longer than length; for example, a
// 127-byte result under a 128-byte modulus gets one leading zero.
Bytes Block(const Bytes& number, size_t length) {
  Bytes block(length, 0);
  std::memcpy(block.data() + length - number.size(), number.data(), number.size());
  return block;
}

}  // namespace

// Raw RSA with no padding, returned at the modulus length.
Bytes PublicRaw(const RsaKey& key, const Bytes& block) { return Block(ModExp(block, key.e, key.n), key.n.size()); }
Bytes PrivateRaw(const RsaKey& key, const Bytes& block) { return Block(ModExp(block, key.d, key.n), key.n.size()); }

bool VerifiesPkcs1(const Bytes& n, const Bytes& e, const Bytes& signature, const Bytes& data) {
  // The 11 bytes are the block's leading zero, 01, at least eight FF bytes and the 00 separator.
  if (data.size() + 11 > n.size()) return false;
  // The block omits the leading zero byte because ModExp drops it. For example, with a 128-byte n
  // and 20 bytes of data, the block has 127 bytes: 01, then 105 bytes of FF, 00 at index 106, and
  // the data at 107 to 126.
  Bytes block(n.size() - 1, 0xFF);
  block[0] = 1;
  block[block.size() - data.size() - 1] = 0;
  std::memcpy(block.data() + block.size() - data.size(), data.data(), data.size());
  return ModExp(signature, e, n) == block;
}

bool OracleVerifyPkcs1(const RsaKey& key, const Bytes& signature, const Bytes& data) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key.oracle.get(), nullptr);
  // No digest is set, so the data is compared as the raw contents of the signature block.
  const bool bValid = EVP_PKEY_verify_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
                      EVP_PKEY_verify(ctx, signature.data(), signature.size(), data.data(), data.size()) == 1;
  EVP_PKEY_CTX_free(ctx);
  return bValid;
}

bool OracleVerifyPkcs1(const Bytes& n, const Bytes& e, const Bytes& signature, const Bytes& data) {
  BIGNUM* pN = BN_bin2bn(n.data(), static_cast<int>(n.size()), nullptr);
  BIGNUM* pE = BN_bin2bn(e.data(), static_cast<int>(e.size()), nullptr);
  OSSL_PARAM_BLD* pBuild = OSSL_PARAM_BLD_new();
  OSSL_PARAM* pParams = nullptr;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  EVP_PKEY* pKey = nullptr;
  // Any failing step leaves pKey null, and the function then returns false without verifying.
  if (pN != nullptr && pE != nullptr && pBuild != nullptr && ctx != nullptr &&
      OSSL_PARAM_BLD_push_BN(pBuild, OSSL_PKEY_PARAM_RSA_N, pN) == 1 &&
      OSSL_PARAM_BLD_push_BN(pBuild, OSSL_PKEY_PARAM_RSA_E, pE) == 1 &&
      (pParams = OSSL_PARAM_BLD_to_param(pBuild)) != nullptr && EVP_PKEY_fromdata_init(ctx) == 1)
    EVP_PKEY_fromdata(ctx, &pKey, EVP_PKEY_PUBLIC_KEY, pParams);
  RsaKey key;
  // The temporary RsaKey takes ownership of the imported key and frees it on return.
  key.oracle.reset(pKey, EVP_PKEY_free);
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(pParams);
  OSSL_PARAM_BLD_free(pBuild);
  BN_free(pN);
  BN_free(pE);
  return pKey != nullptr && OracleVerifyPkcs1(key, signature, data);
}

Bytes OracleSignPkcs1(const RsaKey& key, const Bytes& data) {
  return Operate(key.oracle.get(), RSA_PKCS1_PADDING, data, EVP_PKEY_sign_init, EVP_PKEY_sign);
}

Bytes OracleEncryptPkcs1(const RsaKey& key, const Bytes& data) {
  return Operate(key.oracle.get(), RSA_PKCS1_PADDING, data, EVP_PKEY_encrypt_init, EVP_PKEY_encrypt);
}

Bytes OracleDecryptPkcs1(const RsaKey& key, const Bytes& cipher) {
  return Operate(key.oracle.get(), RSA_PKCS1_PADDING, cipher, EVP_PKEY_decrypt_init, EVP_PKEY_decrypt);
}

Bytes OracleWrapPkcs8(const RsaKey& key, const Bytes& des3Key, const Bytes& iv) {
  PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(key.oracle.get());
  unsigned char* der = nullptr;
  const int length = i2d_PKCS8_PRIV_KEY_INFO(info, &der);
  Bytes plain(der, der + length);
  OPENSSL_free(der);
  PKCS8_PRIV_KEY_INFO_free(info);
  while (plain.size() % 8 != 0) plain.push_back(0xA5);
  Bytes cipher(plain.size() + 8);
  int written = 0;
  EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(context, EVP_des_ede3_cbc(), nullptr, des3Key.data(), iv.data());
  // With padding off and whole blocks, the update alone writes every block, so the ciphertext is
  // the same length as the padded input.
  EVP_CIPHER_CTX_set_padding(context, 0);
  EVP_EncryptUpdate(context, cipher.data(), &written, plain.data(), plain.size());
  EVP_CIPHER_CTX_free(context);
  cipher.resize(written);
  return cipher;
}

Bytes FromHex(const char* szHex) {
  Bytes bytes;
  // Reads two characters at a time and stops at the terminator, so an odd trailing digit is
  // dropped; for example, "0a1" gives {0x0a}. A non-hex pair makes std::stoi throw.
  for (const char* p = szHex; p[0] != '\0' && p[1] != '\0'; p += 2)
    bytes.push_back(static_cast<uint8_t>(std::stoi(std::string(p, 2), nullptr, 16)));
  return bytes;
}

const Bytes& DsaP() {
  // The domain used by OracleDsa: p is 128 bytes, q is 20 bytes, and g is 128 bytes.
  static const Bytes p = FromHex(
      "92573a93ae6dfe627a74998ee526457b9b12a43af7eda804f59beaf159ead502"
      "73f7920df57e5a58cc31bc9d1955f4df821dcd52752ff01c623b612d57b38823"
      "f594e0de20cce708d3a5f22f028e858ca0b569c9017f4146fefcfa32d128794b"
      "947232e979e2246a2edb9ec454edfcc94f35f20860f78e5c0a093a8cc2047249");
  return p;
}

const Bytes& DsaQ() {
  static const Bytes q = FromHex("e5c0788ffbff54a999960370bc7c9a19990f1687");
  return q;
}

const Bytes& DsaG() {
  static const Bytes g = FromHex(
      "56f34482a1b1c5953e9594c5852b2cd3697a010b5c075c0359927b73a40a743b"
      "7398b1db0598888522751d73137483b3cd65deb6e4a4cce418e3f2bc4dbd8676"
      "8737f4647fa469f0bfd2b7fecef4d979254fb654b2a0ab0958dc7e438c15a310"
      "9835bd2fa8d8212e85fd9b57332fe18ade15bf2e517b5708b51e20b0dbe1935f");
  return g;
}

const DsaDomain& DsaWith224BitSubprime() {
  // Three numbers in the order of DsaDomain's members: a 256-byte prime, a 28-byte subprime and a
  // 256-byte base.
  static const DsaDomain domain = {
      FromHex("96cebc99992c61ee7b379d285fe7b0fa8245114778d72963d5a75bae9da2ec4a"
              "2343807c13443ee6ff881ad34ce82748adad41434d88f041ad82fc2d01ac1347"
              "d749ad52ffe646423977ec72751d35fed6a52b68b306ee593a1c7f537da70ce1"
              "cc9f457e7da4454e40d928d8654cda38e3ff7b667deb5956730487fc96784898"
              "5065e0c9f485b620e09e542d59f7ec66ee52a4604ff5d696433ed184205b6f59"
              "ae5e089a00d7279f94db9d4843c84be043d2a87de891ae400275f274eaddeb5c"
              "35a04e991b57ed951018f29561204da4c4588bebd1d701abe882a1c7e5d98d1a"
              "9cad047de639507e5dae5a16945efed8b95c5205ede0a029fd6394704a326a2d"),
      FromHex("b3919af4c75ba53ca5f31e6ea431f2dcbaf9f18b618efce8245102f9"),
      FromHex("046346f014ae8ce90a05e4a8e91f7c1403e832d2455ed92263f66909f5c0ab42"
              "4cd1fec25f502cbea82ed04a0bbc85f6c6e09c2ee59d1a0d0ebcb014ffb55db3"
              "64a8a43649c1d45e536d6fe48789918d690d42d605712281e079d19582b12ceb"
              "2335fa855eb42bc49c431c2268702aa0d76a56afeabff762ce4820b2dcef5468"
              "027f162b304929ee8e4d61a08e4d40e939fa1d1b741e328cc57abdef57d9c898"
              "75bfc8176ed6b051eb7b2006eaa201fe444529aa334e6432bb2732863d562c6c"
              "e145c379715c60f42a8e4be5b94fdd488caa885b2a63ec9a9781c24e37f38540"
              "42490c9b9286219a27e8c3567706197752fcc429e5c5e66afe3c77365fbc1b60"),
  };
  return domain;
}

// Builds a DSA key over the 128-byte domain. An empty x gives a public-only key, otherwise a key
// pair. The BIGNUMs must outlive OSSL_PARAM_BLD_to_param and are freed afterwards. If the import
// fails, pKey stays null and the returned pointer is empty.
PkeyPtr OracleDsa(const Bytes& y, const Bytes& x) {
  OSSL_PARAM_BLD* pBuild = OSSL_PARAM_BLD_new();
  std::vector<BIGNUM*> numbers;
  auto push = [&](const char* szName, const Bytes& bytes) {
    numbers.push_back(BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr));
    OSSL_PARAM_BLD_push_BN(pBuild, szName, numbers.back());
  };
  push(OSSL_PKEY_PARAM_FFC_P, DsaP());
  push(OSSL_PKEY_PARAM_FFC_Q, DsaQ());
  push(OSSL_PKEY_PARAM_FFC_G, DsaG());
  push(OSSL_PKEY_PARAM_PUB_KEY, y);
  if (!x.empty()) push(OSSL_PKEY_PARAM_PRIV_KEY, x);
  OSSL_PARAM* pParams = OSSL_PARAM_BLD_to_param(pBuild);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "DSA", nullptr);
  EVP_PKEY* pKey = nullptr;
  EVP_PKEY_fromdata_init(ctx);
  EVP_PKEY_fromdata(ctx, &pKey, x.empty() ? EVP_PKEY_PUBLIC_KEY : EVP_PKEY_KEYPAIR, pParams);
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(pParams);
  OSSL_PARAM_BLD_free(pBuild);
  for (BIGNUM* p : numbers) BN_free(p);
  return PkeyPtr(pKey, EVP_PKEY_free);
}

}  // namespace keytest
