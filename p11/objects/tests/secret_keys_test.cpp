// The software secret keys with OpenSSL's own low-level ciphers as the
// oracle (an implementation apart from the EVP names and contexts the
// module uses), and the published answers of FIPS 81 (DES), RFC 2268 (RC2)
// and the well-known RC4 one.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <gtest/gtest.h>

#include <openssl/des.h>
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <openssl/rc2.h>
#include <openssl/rc4.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "p11/objects/block_cipher_keys.h"
#include "p11/objects/generic_secret_key.h"
#include "p11/objects/rc4_key_object.h"
#include "p11/objects/tests/memory_object_storage.h"
#include "p11/objects/tests/test_key_material.h"
#include "p11/objects/token_cipher_keys.h"
#include "p11/token_records/fat8_records.h"

namespace {

using keytest::Bytes;
using keytest::FromHex;

// What the oracle computes: the whole input in one mode and direction.
using Oracle = std::function<Bytes(const Bytes& in, bool bEncrypt, const Bytes& iv)>;

// Copies the 8 key bytes that start at `at` into a DES block and builds a schedule without
// checking parity or weak keys, so the oracle takes any key bytes as given. The key must hold at
// least at + 8 bytes.
DES_key_schedule Schedule(const Bytes& key, size_t at) {
  DES_key_schedule schedule;
  DES_cblock block;
  std::memcpy(block, key.data() + at, 8);
  DES_set_key_unchecked(&block, &schedule);
  return schedule;
}

// The key length picks the cipher: 8 bytes give single DES, 16 give two-key EDE with k3 set to k1,
// and 24 give three keys. For example, des2 has 16 bytes, so keys is 2 and the third schedule
// repeats the first. The input must be whole 8-byte blocks.
Bytes DesOracle(const Bytes& key, bool bCbc, const Bytes& in, bool bEncrypt, const Bytes& iv) {
  Bytes out(in.size());
  const size_t keys = key.size() / 8;
  DES_key_schedule k1 = Schedule(key, 0);
  DES_key_schedule k2 = keys > 1 ? Schedule(key, 8) : k1;
  DES_key_schedule k3 = keys > 2 ? Schedule(key, 16) : k1;
  const int enc = bEncrypt ? DES_ENCRYPT : DES_DECRYPT;
  DES_cblock chain;
  // The IV is read even in ECB, so every caller passes an 8-byte IV. This is why the ECB checks
  // compare against DesOracle(..., iv_) rather than an empty IV. The copy also keeps the caller's
  // IV unchanged, because the CBC calls write the last block back into chain.
  std::memcpy(chain, iv.data(), 8);
  if (bCbc && keys == 1) {
    DES_ncbc_encrypt(in.data(), out.data(), static_cast<long>(in.size()), &k1, &chain, enc);
  } else if (bCbc) {
    DES_ede3_cbc_encrypt(in.data(), out.data(), static_cast<long>(in.size()), &k1, &k2, &k3, &chain, enc);
  } else {
    // ECB goes one 8-byte block at a time, with no chaining between blocks.
    for (size_t at = 0; at < in.size(); at += 8) {
      DES_cblock input, output;
      std::memcpy(input, in.data() + at, 8);
      if (keys == 1)
        DES_ecb_encrypt(&input, &output, &k1, enc);
      else
        DES_ecb3_encrypt(&input, &output, &k1, &k2, &k3, enc);
      std::memcpy(out.data() + at, output, 8);
    }
  }
  return out;
}

// RC2 takes the key length and the effective key bits separately, so one key can give different
// ciphertexts for different bit counts.
Bytes Rc2Oracle(const Bytes& key, int bits, bool bCbc, const Bytes& in, bool bEncrypt, const Bytes& iv) {
  RC2_KEY schedule;
  RC2_set_key(&schedule, static_cast<int>(key.size()), key.data(), bits);
  Bytes out(in.size());
  // The copy protects the caller's IV, because RC2_cbc_encrypt writes the last block back into it.
  Bytes chain = iv;
  const int enc = bEncrypt ? RC2_ENCRYPT : RC2_DECRYPT;
  if (bCbc) {
    RC2_cbc_encrypt(in.data(), out.data(), static_cast<long>(in.size()), &schedule, chain.data(), enc);
  } else {
    for (size_t at = 0; at < in.size(); at += 8) RC2_ecb_encrypt(in.data() + at, out.data() + at, &schedule, enc);
  }
  return out;
}

// PKCS padding of 1 to 8 bytes, as the session adds it for the _PAD mechanisms.
Bytes Padded(Bytes data) {
  // The pad is always 1 to 8 bytes, never 0. For example, 37 bytes give 37 % 8 = 5 and a pad of 3,
  // so three bytes of 0x03 make 40. A 32-byte input gets a whole extra block of 0x08.
  const size_t pad = 8 - data.size() % 8;
  data.insert(data.end(), pad, static_cast<uint8_t>(pad));
  return data;
}

class SecretKeys : public ::testing::Test {
 protected:
  // Every test key is attached to the fixture's one in-memory storage before InitObject, whose
  // result depends on that storage's version. A failed init is only an EXPECT, so the test goes on
  // with that key.
  template <typename T>
  std::unique_ptr<T> Make() {
    auto key = std::make_unique<T>();
    key->SetObjName("test");
    key->SetToken(&storage_);
    EXPECT_TRUE(key->InitObject());
    return key;
  }

  // Our key object in one mode and direction over the whole input.
  static Bytes Ours(CBlockCipherKeyObj& key, bool bCbc, const Bytes& in, bool bEncrypt, Bytes iv) {
    Bytes out(in.size());
    bool bDone = false;
    if (bCbc)
      bDone = bEncrypt ? key.EncryptCBC(in.data(), out.data(), in.size(), iv.data())
                       : key.DecryptCBC(in.data(), out.data(), in.size(), iv.data());
    else
      bDone = bEncrypt ? key.EncryptECB(in.data(), out.data(), in.size())
                       : key.DecryptECB(in.data(), out.data(), in.size());
    // Returns an empty result on failure, so a refused call shows up as a mismatch against the
    // oracle rather than as stale output.
    return bDone ? out : Bytes();
  }

  // This version is one on which every key class initialises, as the last test checks.
  CMemoryObjectStorage storage_{FAT8_VERSION_3_2};
  const Bytes iv_ = FromHex("1234567890abcdef");
};

TEST_F(SecretKeys, DesGivesThePublishedAnswerWhateverTheParityBits) {
  const Bytes plain = {'N', 'o', 'w', ' ', 'i', 's', ' ', 't'};
  // The second key is the first with the low bit of each byte cleared, for example 0x01 to 0x00
  // and 0x23 to 0x22. DES ignores those parity bits, so both keys must give the same block.
  for (const char* szKey : {"0123456789abcdef", "0022446688aaccee"}) {
    auto des = Make<CDESKeyObj>();
    const Bytes key = FromHex(szKey);
    ASSERT_TRUE(des->SetKey(key.data(), key.size()));
    EXPECT_EQ(Ours(*des, false, plain, true, {}), FromHex("3fa40e8a984d4815")) << szKey;
  }
  // A weak key is taken as it is.
  auto weak = Make<CDESKeyObj>();
  const Bytes key = FromHex("0101010101010101");
  ASSERT_TRUE(weak->SetKey(key.data(), key.size()));
  // The oracle also sets its key unchecked, so agreement shows that the key object refuses no weak
  // key either.
  EXPECT_EQ(Ours(*weak, false, plain, true, {}), DesOracle(key, false, plain, true, iv_));
}

TEST_F(SecretKeys, BlockCiphersAgreeWithOpenSSLInEcbAndCbcWithAndWithoutPadding) {
  const Bytes des = FromHex("133457799bbcdff1");
  const Bytes des2 = FromHex("0123456789abcdeffedcba9876543210");
  const Bytes des3 = FromHex("0123456789abcdef23456789abcdef01456789abcdef0123");
  const Bytes rc2 = FromHex("88bca90e90875a7f0f79c384627bafb2");
  const Bytes rc2Short = FromHex("0102030405");
  struct Cipher {
    const char* what;
    std::function<std::unique_ptr<CBlockCipherKeyObj>()> make;
    std::function<Bytes(bool bCbc, const Bytes&, bool, const Bytes&)> oracle;
  };
  // Each entry pairs a factory for the key object with an oracle over the same key bytes and, for
  // RC2, the same effective bits.
  const Cipher ciphers[] = {
      {"DES",
       [&] {
         auto k = Make<CDESKeyObj>();
         EXPECT_TRUE(k->SetKey(des.data(), des.size()));
         return std::unique_ptr<CBlockCipherKeyObj>(std::move(k));
       },
       [&](bool bCbc, const Bytes& in, bool bEnc, const Bytes& iv) { return DesOracle(des, bCbc, in, bEnc, iv); }},
      {"two-key triple DES",
       [&] {
         auto k = Make<C2DESKeyObj>();
         EXPECT_TRUE(k->SetKey(des2.data(), des2.size()));
         return std::unique_ptr<CBlockCipherKeyObj>(std::move(k));
       },
       [&](bool bCbc, const Bytes& in, bool bEnc, const Bytes& iv) { return DesOracle(des2, bCbc, in, bEnc, iv); }},
      {"three-key triple DES",
       [&] {
         auto k = Make<C3DESKeyObj>();
         EXPECT_TRUE(k->SetKey(des3.data(), des3.size()));
         return std::unique_ptr<CBlockCipherKeyObj>(std::move(k));
       },
       [&](bool bCbc, const Bytes& in, bool bEnc, const Bytes& iv) { return DesOracle(des3, bCbc, in, bEnc, iv); }},
      {"RC2, 128 bits of 128",
       [&] {
         auto k = Make<CRC2KeyObj>();
         EXPECT_TRUE(k->SetKey(rc2.data(), rc2.size(), 128));
         return std::unique_ptr<CBlockCipherKeyObj>(std::move(k));
       },
       [&](bool bCbc, const Bytes& in, bool bEnc, const Bytes& iv) {
         return Rc2Oracle(rc2, 128, bCbc, in, bEnc, iv);
       }},
      {"RC2, 40 effective bits of a 40-bit key",
       [&] {
         auto k = Make<CRC2KeyObj>();
         EXPECT_TRUE(k->SetKey(rc2Short.data(), rc2Short.size(), 40));
         return std::unique_ptr<CBlockCipherKeyObj>(std::move(k));
       },
       [&](bool bCbc, const Bytes& in, bool bEnc, const Bytes& iv) {
         return Rc2Oracle(rc2Short, 40, bCbc, in, bEnc, iv);
       }},
  };
  // The bytes are i * 7 + 1, at most 36 * 7 + 1 = 253, so they never wrap and no two are alike.
  Bytes message(37);
  for (size_t i = 0; i < message.size(); ++i) message[i] = static_cast<uint8_t>(i * 7 + 1);
  // The first 32 bytes make four whole blocks. Padded(message) makes 40 bytes, five blocks with
  // three pad bytes.
  const Bytes whole(message.begin(), message.begin() + 32);
  for (const Cipher& c : ciphers) {
    // One key object serves all four combinations of mode and input. A fresh IV copy per call
    // keeps one run from feeding the next.
    auto key = c.make();
    for (bool bCbc : {false, true}) {
      for (const Bytes& plain : {whole, Padded(message)}) {
        // Only the unpadded input is 32 bytes long, so its size tells the two inputs apart in the
        // failure label.
        const std::string what = std::string(c.what) + (bCbc ? ", CBC" : ", ECB") +
                                 (plain.size() == 32 ? ", whole blocks" : ", padded");
        const Bytes cipher = Ours(*key, bCbc, plain, true, iv_);
        EXPECT_EQ(cipher, c.oracle(bCbc, plain, true, iv_)) << what;
        // Decrypting our own ciphertext must give back the plaintext, pad bytes included, because
        // the key object does not strip padding.
        EXPECT_EQ(Ours(*key, bCbc, cipher, false, iv_), plain) << what;
      }
    }
  }
}

TEST_F(SecretKeys, CbcCallsOnOneIvContinueOneChainAndWorkInPlace) {
  auto key = Make<C3DESKeyObj>();
  const Bytes value = FromHex("0123456789abcdef23456789abcdef01456789abcdef0123");
  ASSERT_TRUE(key->SetKey(value.data(), value.size()));
  const Bytes plain = FromHex("00112233445566778899aabbccddeeff");
  // The whole 16 bytes in one CBC call is the reference for the two single-block calls below.
  const Bytes once = Ours(*key, true, plain, true, iv_);

  Bytes iv = iv_;
  Bytes twice(16);
  // This call must leave the first ciphertext block in iv, so that the next call continues the
  // same chain.
  ASSERT_TRUE(key->EncryptCBC(plain.data(), twice.data(), 8, iv.data()));
  EXPECT_EQ(iv, Bytes(twice.begin(), twice.begin() + 8)) << "the IV holds the last ciphertext block";
  ASSERT_TRUE(key->EncryptCBC(plain.data() + 8, twice.data() + 8, 8, iv.data()));
  EXPECT_EQ(twice, once);

  // For each mode, output is written over the input. The IV is reset before each call because the
  // previous CBC call advanced it.
  for (bool bCbc : {false, true}) {
    Bytes buffer = plain;
    iv = iv_;
    ASSERT_TRUE(bCbc ? key->EncryptCBC(buffer.data(), buffer.data(), 16, iv.data())
                     : key->EncryptECB(buffer.data(), buffer.data(), 16));
    EXPECT_EQ(buffer, Ours(*key, bCbc, plain, true, iv_)) << "in place, " << bCbc;
    iv = iv_;
    ASSERT_TRUE(bCbc ? key->DecryptCBC(buffer.data(), buffer.data(), 16, iv.data())
                     : key->DecryptECB(buffer.data(), buffer.data(), 16));
    EXPECT_EQ(buffer, plain) << "in place, " << bCbc;
  }
}

TEST_F(SecretKeys, TwoKeyTripleDesIsThreeKeyWithTheFirstKeyAgain) {
  const Bytes k12 = FromHex("0123456789abcdeffedcba9876543210");
  Bytes k121 = k12;
  // Appending the first 8 bytes gives K1 K2 K1, 24 bytes, which is what two-key EDE must equal.
  k121.insert(k121.end(), k12.begin(), k12.begin() + 8);
  auto two = Make<C2DESKeyObj>();
  auto three = Make<C3DESKeyObj>();
  ASSERT_TRUE(two->SetKey(k12.data(), k12.size()));
  ASSERT_TRUE(three->SetKey(k121.data(), k121.size()));
  const Bytes plain(24, 0x3E);
  for (bool bCbc : {false, true})
    EXPECT_EQ(Ours(*two, bCbc, plain, true, iv_), Ours(*three, bCbc, plain, true, iv_)) << bCbc;
}

TEST_F(SecretKeys, KeysTakeTheirLengthFromTheValueAndRefuseShorterOnes) {
  const Bytes value(24, 0x5B);
  const Bytes plain(8, 0);
  auto des = Make<CDESKeyObj>();
  // Before SetKey, encryption is refused.
  EXPECT_FALSE(des->EncryptECB(plain.data(), Bytes(8).data(), 8)) << "no key yet";
  ASSERT_TRUE(des->SetKey(value.data(), 24)) << "the first 8 bytes are used";
  // The oracle gets only the first 8 bytes, so a match shows that single DES ignored the other 16
  // bytes of the value.
  EXPECT_EQ(Ours(*des, false, plain, true, {}), DesOracle(Bytes(8, 0x5B), false, plain, true, iv_));
  // Each value is one byte short of its cipher's key length: 7 for DES, 15 for two-key and 16 for
  // three-key DES. For RC2, lengths of 0 and 129 bytes are refused.
  EXPECT_FALSE(des->SetKey(value.data(), 7));
  EXPECT_FALSE(Make<C2DESKeyObj>()->SetKey(value.data(), 15));
  EXPECT_FALSE(Make<C3DESKeyObj>()->SetKey(value.data(), 16));
  EXPECT_FALSE(Make<CRC2KeyObj>()->SetKey(value.data(), 0, 64));
  EXPECT_FALSE(Make<CRC2KeyObj>()->SetKey(Bytes(129, 1).data(), 129, 64));
  Bytes out(12);
  // 12 bytes is not a multiple of 8, so ECB is refused.
  EXPECT_FALSE(des->EncryptECB(Bytes(12).data(), out.data(), 12)) << "not whole blocks";
}

TEST_F(SecretKeys, Rc2TakesTheEffectiveBitsOfRfc2268) {
  struct Case {
    const char* key;
    uint32_t bits;
    const char* cipher;
  };
  // The same 16-byte key appears with 64 and with 128 effective bits, and must give different
  // blocks. The effective bits reach the cipher and are not taken from the key length.
  const Case cases[] = {{"0000000000000000", 63, "ebb773f993278eff"},
                        {"88bca90e90875a7f0f79c384627bafb2", 64, "1a807d272bbe5db1"},
                        {"88bca90e90875a7f0f79c384627bafb2", 128, "2269552ab0f85ca6"}};
  for (const Case& c : cases) {
    auto rc2 = Make<CRC2KeyObj>();
    const Bytes key = FromHex(c.key);
    ASSERT_TRUE(rc2->SetKey(key.data(), key.size(), c.bits));
    EXPECT_EQ(Ours(*rc2, false, Bytes(8, 0), true, {}), FromHex(c.cipher)) << c.key << " " << c.bits;
  }
}

TEST_F(SecretKeys, Rc4RunsOneStreamAcrossCallsUntilTheKeyIsSetAgain) {
  auto rc4 = Make<CRC4KeyObj>();
  const std::string key = "Key", plain = "Plaintext";
  const auto* pPlain = reinterpret_cast<const uint8_t*>(plain.data());
  ASSERT_TRUE(rc4->SetKey(reinterpret_cast<const uint8_t*>(key.data()), key.size()));
  Bytes out(plain.size());
  // Four bytes and then five must continue one keystream, so the split output equals a single
  // 9-byte encryption.
  ASSERT_TRUE(rc4->Crypt(pPlain, out.data(), 4));
  ASSERT_TRUE(rc4->Crypt(pPlain + 4, out.data() + 4, plain.size() - 4));
  EXPECT_EQ(out, FromHex("bbf316e8d940af0ad3"));

  RC4_KEY oracle;
  RC4_set_key(&oracle, static_cast<int>(key.size()), reinterpret_cast<const uint8_t*>(key.data()));
  Bytes skipped(plain.size()), next(16), expected(16);
  // Encrypting the 9 plaintext bytes moves the oracle's stream past what the key object has used.
  // Encrypting 16 zero bytes then yields the next 16 keystream bytes themselves.
  RC4(&oracle, plain.size(), pPlain, skipped.data());
  RC4(&oracle, 16, Bytes(16, 0).data(), expected.data());
  ASSERT_TRUE(rc4->Crypt(Bytes(16, 0).data(), next.data(), 16));
  EXPECT_EQ(next, expected) << "the stream goes on";

  // Setting the same key again restarts the stream, so running it over the ciphertext, in place,
  // gives back the plaintext.
  ASSERT_TRUE(rc4->SetKey(reinterpret_cast<const uint8_t*>(key.data()), key.size()));
  ASSERT_TRUE(rc4->Crypt(out.data(), out.data(), out.size()));
  EXPECT_EQ(out, Bytes(plain.begin(), plain.end())) << "a new stream, in place";
  // A 257-byte key is refused.
  EXPECT_FALSE(rc4->SetKey(Bytes(257, 1).data(), 257));
}

TEST_F(SecretKeys, TheLegacyCiphersComeFromTheModulesOwnLibraryContextAlone) {
  auto des = Make<CDESKeyObj>();
  const Bytes key = FromHex("0123456789abcdef");
  ASSERT_TRUE(des->SetKey(key.data(), key.size()));
  // Our DES works, while the default context below can neither load the legacy provider nor fetch
  // DES-ECB. So the key object's cipher must come from a library context other than the default
  // one.
  EXPECT_FALSE(Ours(*des, false, Bytes(8, 1), true, {}).empty());
  // The application's default context has not been given the legacy provider.
  EXPECT_EQ(OSSL_PROVIDER_available(nullptr, "legacy"), 0);
  EVP_CIPHER* pCipher = EVP_CIPHER_fetch(nullptr, "DES-ECB", nullptr);
  EXPECT_EQ(pCipher, nullptr);
  EVP_CIPHER_free(pCipher);
}

TEST_F(SecretKeys, EveryClassHasItsTemplateOnlyOnTheVersionsItCanBeLaidOutOn) {
  const std::function<std::unique_ptr<CSecretKeyObj>()> makers[] = {
      [] { return std::make_unique<CDESKeyObj>(); },   [] { return std::make_unique<C2DESKeyObj>(); },
      [] { return std::make_unique<C3DESKeyObj>(); },  [] { return std::make_unique<CRC2KeyObj>(); },
      [] { return std::make_unique<CRC4KeyObj>(); },   [] { return std::make_unique<CGenericSKObj>(); },
      [] { return std::make_unique<CSSF33KeyObj>(); }, [] { return std::make_unique<CSCB2KeyObj>(); },
  };
  // The last value is none of the three named versions, and every class is expected to refuse it.
  for (uint32_t version : {FAT8_VERSION_2_2, FAT8_VERSION_3_1, FAT8_VERSION_3_2, 0x02030003u}) {
    CMemoryObjectStorage storage(version);
    for (size_t i = 0; i < std::size(makers); ++i) {
      auto key = makers[i]();
      // These keys skip Make, so InitObject's result can be checked against the version instead of
      // being expected true.
      key->SetToken(&storage);
      // Indexes 6 and 7 are CSSF33KeyObj and CSCB2KeyObj. For example, index 6 on FAT8_VERSION_2_2
      // must fail, and on FAT8_VERSION_3_1 it must succeed.
      const bool bTokenCipher = i >= 6;
      const bool bKnown = version != 0x02030003u;
      EXPECT_EQ(key->InitObject(), bKnown && !(bTokenCipher && version == FAT8_VERSION_2_2))
          << "class " << i << " on " << std::hex << version;
    }
  }
}

}  // namespace
