// The RSA key object computing on the host, with OpenSSL as the oracle:
// every operation with each padding, the codes of verification, the numbers
// a key takes and gives, and host key generation.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "p11/objects/rsa_key_object.h"
#include "p11/objects/tests/memory_object_storage.h"
#include "p11/objects/tests/object_reading.h"
#include "p11/objects/tests/test_key_material.h"
#include "p11/token_records/fat8_records.h"
#include "tests/support/byte_builders.h"

namespace {

using keytest::Bytes;
using keytest::Rsa1024;
using keytest::RsaKey;
using qvtest::Cat;
using qvtest::Zeros;

// A SHA-1 DigestInfo, as hash-then-sign mechanisms hand it to the key.
const Bytes kDigestInfo = Cat({{0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2B, 0x0E, 0x03, 0x02, 0x1A, 0x05, 0x00, 0x04,
                                0x14},
                               Bytes(20, 0x5D)});

// Keys live in an in-memory storage of FAT8 version 3.2, whose RSA template has a part for the
// private exponent.
class RsaOnTheHost : public ::testing::Test {
 protected:
  // A key object of the oracle's key as a session loads it: n and e for a
  // public key, all eight numbers (or n, e, d alone) for a private one.
  std::unique_ptr<CRSAKeyObj> Key(bool bPrivate, const RsaKey& key = Rsa1024(), bool bCrt = true) {
    // The name and the storage are set before InitObject, which builds the template from the
    // storage's version.
    auto object = std::make_unique<CRSAKeyObj>(bPrivate);
    object->SetObjName("rsa");
    object->SetToken(&storage_);
    EXPECT_TRUE(object->InitObject());
    std::vector<CK_ATTRIBUTE> entries = {Entry(CKA_MODULUS, key.n), Entry(CKA_PUBLIC_EXPONENT, key.e)};
    if (bPrivate) {
      entries.push_back(Entry(CKA_PRIVATE_EXPONENT, key.d));
      // With bCrt false the five CRT attributes are left as InitObject made them, empty, and only
      // n, e and d are given.
      if (bCrt)
        for (auto [type, pValue] : {std::pair<CK_ATTRIBUTE_TYPE, const Bytes*>{CKA_PRIME_1, &key.p},
                                    {CKA_PRIME_2, &key.q}, {CKA_EXPONENT_1, &key.dmp1},
                                    {CKA_EXPONENT_2, &key.dmq1}, {CKA_COEFFICIENT, &key.iqmp}})
          entries.push_back(Entry(type, *pValue));
    }
    // ModifyObject only stores the attributes; Load then hands each one to the key's setter so
    // that the key holds the numbers it computes with.
    EXPECT_EQ(CKR_OK, object->ModifyObject(entries.data(), entries.size()));
    Load(*object, bPrivate);
    return object;
  }

  // A public key loads only the modulus and the exponent; a private one loads all eight numbers.
  static void Load(CRSAKeyObj& object, bool bPrivate) {
    const std::pair<CK_ATTRIBUTE_TYPE, bool (CRSAKeyObj::*)(const CObjAttr*)> setters[] = {
        {CKA_MODULUS, &CRSAKeyObj::SetModulus},        {CKA_PUBLIC_EXPONENT, &CRSAKeyObj::SetPublicExponent},
        {CKA_PRIVATE_EXPONENT, &CRSAKeyObj::SetPrivateExponent}, {CKA_PRIME_1, &CRSAKeyObj::SetPrime1},
        {CKA_PRIME_2, &CRSAKeyObj::SetPrime2},         {CKA_EXPONENT_1, &CRSAKeyObj::SetExponent1},
        {CKA_EXPONENT_2, &CRSAKeyObj::SetExponent2},   {CKA_COEFFICIENT, &CRSAKeyObj::SetCoefficient}};
    for (const auto& [type, set] : setters) {
      if (!bPrivate && type != CKA_MODULUS && type != CKA_PUBLIC_EXPONENT) continue;
      CObjAttr* pAttr = nullptr;
      ASSERT_TRUE(object.GetObjAttrByType(type, &pAttr));
      // The setters return true for an empty attribute, so a key without CRT values still loads
      // here and leaves those numbers absent.
      ASSERT_TRUE((object.*set)(pAttr));
    }
  }

  using Operation = bool (CRSAKeyObj::*)(const uint8_t*, CK_ULONG, uint8_t*, CK_ULONG*);
  // 128 bytes is the length of the 1024-bit oracle modulus; ulLength goes in as the room and comes
  // back as the length written, and a failed operation gives an empty vector, which no expected
  // value equals.
  static Bytes Run(CRSAKeyObj& key, Operation op, const Bytes& in) {
    Bytes out(128);
    CK_ULONG ulLength = out.size();
    if (!(key.*op)(in.data(), in.size(), out.data(), &ulLength)) return {};
    out.resize(ulLength);
    return out;
  }

  CMemoryObjectStorage storage_{FAT8_VERSION_3_2};
};

TEST_F(RsaOnTheHost, EveryOperationAgreesWithOpenSSL) {
  const RsaKey& oracle = Rsa1024();
  auto privateKey = Key(true);
  auto publicKey = Key(false);
  const Bytes message = {'a', ' ', 's', 'e', 'c', 'r', 'e', 't'};
  // 100 zero bytes and 28 bytes of 0x6C make a 128-byte block, the modulus length: the number the
  // 28 bytes stand for when right-aligned.
  Bytes block = Cat({Zeros(100), Bytes(28, 0x6C)});

  EXPECT_TRUE(keytest::OracleVerifyPkcs1(oracle, Run(*privateKey, &CRSAKeyObj::Sign_Pad_PKCS, kDigestInfo),
                                         kDigestInfo));
  // Raw signing right-aligns the input in a block of the modulus length.
  EXPECT_EQ(Run(*privateKey, &CRSAKeyObj::Sign_Pad_X509, {1, 2, 3}),
            keytest::PrivateRaw(oracle, Cat({Zeros(125), {1, 2, 3}})));
  EXPECT_EQ(keytest::OracleDecryptPkcs1(oracle, Run(*publicKey, &CRSAKeyObj::Encrypt_Pad_PKCS, message)), message);
  // Raw encryption takes fewer bytes than the modulus as the same number.
  EXPECT_EQ(Run(*publicKey, &CRSAKeyObj::Encrypt_Pad_X509, Bytes(28, 0x6C)), keytest::PublicRaw(oracle, block));
  EXPECT_EQ(Run(*privateKey, &CRSAKeyObj::Decrypt_Pad_PKCS, keytest::OracleEncryptPkcs1(oracle, message)), message);
  // Raw decryption gives the whole 128-byte block, leading zeros included, unlike raw recovery
  // further down, which drops them.
  EXPECT_EQ(Run(*privateKey, &CRSAKeyObj::Decrypt_Pad_X509, keytest::PublicRaw(oracle, block)), block);

  const Bytes signature = keytest::OracleSignPkcs1(oracle, kDigestInfo);
  EXPECT_EQ(publicKey->Verify_Pad_PKCS(signature.data(), signature.size(), kDigestInfo.data(), kDigestInfo.size()),
            CKR_OK);
  Bytes recovered(128);
  CK_ULONG ulRecovered = recovered.size();
  EXPECT_EQ(publicKey->VerifyRecover_Pad_PKCS(signature.data(), signature.size(), recovered.data(), &ulRecovered),
            CKR_OK);
  recovered.resize(ulRecovered);
  EXPECT_EQ(recovered, kDigestInfo);
}

// The output must have room for the modulus length: 127 bytes of room fail, and so does a null
// length pointer.
TEST_F(RsaOnTheHost, AnOutputWithoutRoomForTheModulusOrAnInputTooLongFails) {
  auto privateKey = Key(true);
  uint8_t out[128];
  CK_ULONG ulRoom = 127;
  EXPECT_FALSE(privateKey->Sign_Pad_PKCS(kDigestInfo.data(), kDigestInfo.size(), out, &ulRoom));
  EXPECT_FALSE(privateKey->Sign_Pad_PKCS(kDigestInfo.data(), kDigestInfo.size(), out, nullptr));
  ulRoom = sizeof out;
  // With a 128-byte modulus and 11 bytes of padding, 117 bytes is the longest input PKCS#1 signing
  // takes, so 118 fail.
  EXPECT_FALSE(privateKey->Sign_Pad_PKCS(Bytes(118, 1).data(), 118, out, &ulRoom)) << "padding needs 11 bytes";
  // Raw signing takes at most the modulus length, 128 bytes; 129 fail.
  EXPECT_FALSE(privateKey->Sign_Pad_X509(Bytes(129, 1).data(), 129, out, &ulRoom));
  // A raw block at or above the modulus is no number the key can take.
  EXPECT_FALSE(privateKey->Decrypt_Pad_X509(Bytes(128, 0xFF).data(), 128, out, &ulRoom));
}

TEST_F(RsaOnTheHost, VerificationReportsWhatCVerifyReports) {
  const RsaKey& oracle = Rsa1024();
  auto publicKey = Key(false);
  const Bytes pkcs = keytest::OracleSignPkcs1(oracle, kDigestInfo);
  // A trailing zero makes the data one byte longer than what was signed, and the comparison covers
  // the length, so it fails.
  Bytes longer = Cat({kDigestInfo, {0x00}});
  Bytes changed = kDigestInfo;
  changed.back() ^= 1;
  // The raw signature of the number 01 02.
  const Bytes raw = keytest::PrivateRaw(oracle, Cat({Zeros(126), {1, 2}}));
  struct Case {
    const char* what;
    bool bRaw;
    Bytes signature;
    Bytes data;
    CK_RV expected;
  };
  // PKCS#1 data longer than 117 bytes is refused as a length (CKR_DATA_LEN_RANGE) before any
  // comparison; raw data is compared as a number, so leading zeros do not count.
  const Case cases[] = {
      {"PKCS#1: valid", false, pkcs, kDigestInfo, CKR_OK},
      {"PKCS#1: a signature that does not decrypt", false, Bytes(128, 0x42), kDigestInfo, CKR_SIGNATURE_INVALID},
      {"PKCS#1: data one byte longer than signed", false, pkcs, longer, CKR_SIGNATURE_INVALID},
      {"PKCS#1: other data", false, pkcs, changed, CKR_SIGNATURE_INVALID},
      {"PKCS#1: data longer than any signature holds", false, pkcs, Bytes(118, 1), CKR_DATA_LEN_RANGE},
      {"raw: the same number with leading zeros", true, raw, {0, 0, 1, 2}, CKR_OK},
      {"raw: the same number without", true, raw, {1, 2}, CKR_OK},
      {"raw: another number", true, raw, {3, 1, 2}, CKR_SIGNATURE_INVALID},
      {"raw: data longer than the modulus", true, raw, Bytes(129, 1), CKR_DATA_LEN_RANGE},
      {"raw: a signature at or above the modulus", true, Bytes(128, 0xFF), {1, 2}, CKR_SIGNATURE_INVALID},
  };
  for (const Case& c : cases) {
    const CK_RV rv = c.bRaw ? publicKey->Verify_Pad_X509(c.signature.data(), c.signature.size(), c.data.data(),
                                                         c.data.size())
                            : publicKey->Verify_Pad_PKCS(c.signature.data(), c.signature.size(), c.data.data(),
                                                         c.data.size());
    EXPECT_EQ(rv, c.expected) << c.what;
  }
}

TEST_F(RsaOnTheHost, RecoveryGivesTheLengthFirstAndTheLengthNeededWhenTheRoomIsShort) {
  const RsaKey& oracle = Rsa1024();
  auto publicKey = Key(false);
  const Bytes pkcs = keytest::OracleSignPkcs1(oracle, kDigestInfo);
  // 120 zero bytes and eight of 0x77: raw recovery gives the number without its leading zeros,
  // here 8 bytes.
  const Bytes raw = keytest::PrivateRaw(oracle, Cat({Zeros(120), Bytes(8, 0x77)}));
  using Recover = CK_RV (CRSAKeyObj::*)(const uint8_t*, CK_ULONG, uint8_t*, CK_ULONG*);
  const struct {
    const char* what;
    Recover recover;
    // A reference to pkcs or raw, both of which outlive the loop.
    const Bytes& signature;
    Bytes expected;
  } cases[] = {{"PKCS#1", &CRSAKeyObj::VerifyRecover_Pad_PKCS, pkcs, kDigestInfo},
               {"raw, leading zeros dropped", &CRSAKeyObj::VerifyRecover_Pad_X509, raw, Bytes(8, 0x77)}};
  for (const auto& c : cases) {
    CK_ULONG ulLength = 0;
    // A null output only asks for the length, and the call succeeds.
    EXPECT_EQ((*publicKey.*c.recover)(c.signature.data(), c.signature.size(), nullptr, &ulLength), CKR_OK) << c.what;
    EXPECT_EQ(ulLength, c.expected.size()) << c.what;
    Bytes out(c.expected.size());
    // One byte of room too few gives CKR_BUFFER_TOO_SMALL and puts the length needed in ulLength.
    ulLength = out.size() - 1;
    EXPECT_EQ((*publicKey.*c.recover)(c.signature.data(), c.signature.size(), out.data(), &ulLength),
              CKR_BUFFER_TOO_SMALL)
        << c.what;
    EXPECT_EQ(ulLength, c.expected.size()) << c.what << ": the length needed";
    ulLength = out.size();
    EXPECT_EQ((*publicKey.*c.recover)(c.signature.data(), c.signature.size(), out.data(), &ulLength), CKR_OK)
        << c.what;
    EXPECT_EQ(out, c.expected) << c.what;
  }
  CK_ULONG ulLength = 0;
  // An invalid signature is reported even when only the length is asked for.
  EXPECT_EQ(publicKey->VerifyRecover_Pad_PKCS(Bytes(128, 0x42).data(), 128, nullptr, &ulLength),
            CKR_SIGNATURE_INVALID);
}

TEST_F(RsaOnTheHost, APrivateKeyWithoutCrtValuesSignsWithNAndDAlone) {
  auto key = Key(true, Rsa1024(), false);
  EXPECT_TRUE(keytest::OracleVerifyPkcs1(Rsa1024(), Run(*key, &CRSAKeyObj::Sign_Pad_PKCS, kDigestInfo), kDigestInfo));
  WipedBuffer prime;
  // The key's first prime is absent because its attribute was empty.
  EXPECT_FALSE(key->GetPrime1(prime)) << "an empty value leaves the number absent";
}

TEST_F(RsaOnTheHost, TheModulusLengthIsReadFromTheAttributesWhenNoNumberIsLoaded) {
  CRSAKeyObj key(false);
  key.SetToken(&storage_);
  ASSERT_TRUE(key.InitObject());
  // With no modulus attribute and no number loaded, the length is 0.
  EXPECT_EQ(key.GetModulusLen(), 0u) << "no modulus yet";
  const Bytes modulus = Rsa1024().n;
  const CK_ATTRIBUTE entry = Entry(CKA_MODULUS, modulus);
  ASSERT_EQ(CKR_OK, key.ModifyObject(&entry, 1));
  // After ModifyObject alone, with no SetModulus, the length, 128, comes from the attribute.
  EXPECT_EQ(key.GetModulusLen(), 128u);
  WipedBuffer n;
  ASSERT_TRUE(key.GetModulus(n));
  EXPECT_EQ(Bytes(n.begin(), n.end()), modulus);
}

TEST_F(RsaOnTheHost, PublicExponentsAreBigNumbersThatMustBeOddAndAboveOne) {
  CRSAKeyObj key(true);
  key.SetToken(&storage_);
  ASSERT_TRUE(key.InitObject());
  struct Case {
    Bytes exponent;
    bool bTaken;
  };
  // Exponents are compared as big numbers: 1 0 1 and a six-byte value are taken, 1 is not above
  // one, and 2 and 1 0 0 are even.
  const Case cases[] = {{{1, 0, 1}, true}, {{3}, true}, {{1, 0, 0, 0, 0, 1}, true},
                        {{1}, false},      {{2}, false}, {{1, 0, 0}, false}};
  for (const Case& c : cases) {
    CObjAttr exponent(CKA_PUBLIC_EXPONENT);
    ASSERT_EQ(CKR_OK, exponent.SetAttrVal(c.exponent.data(), c.exponent.size()));
    EXPECT_EQ(key.SetPublicExponent(&exponent), c.bTaken) << c.exponent.size() << " bytes";
  }
  const Bytes wide = {1, 0, 0, 0, 0, 1};
  // GenerateKey refuses 1, the even 0 2 and an empty exponent alike with
  // CKR_TEMPLATE_INCONSISTENT.
  for (const Bytes& refused : {Bytes{1}, Bytes{0, 2}, Bytes{}})
    EXPECT_EQ(key.GenerateKey(1024, refused.data(), refused.size()), CKR_TEMPLATE_INCONSISTENT);
  // An exponent beyond 32 bits stays what it is.
  ASSERT_EQ(key.GenerateKey(1024, wide.data(), wide.size()), CKR_OK);
  WipedBuffer e;
  ASSERT_TRUE(key.GetPublicExponent(e));
  EXPECT_EQ(Bytes(e.begin(), e.end()), wide);
}

TEST_F(RsaOnTheHost, AGeneratedKeyHoldsEveryNumberAndSigns) {
  CRSAKeyObj generator(true);
  generator.SetToken(&storage_);
  ASSERT_TRUE(generator.InitObject());
  const Bytes exponent = {1, 0, 1};
  ASSERT_EQ(generator.GenerateKey(1024, exponent.data(), exponent.size()), CKR_OK);
  RsaKey key;
  // Each getter copies one of the eight numbers of the generated key into the matching member of
  // key, and each must be present.
  std::pair<bool (CRSAKeyObj::*)(WipedBuffer&) const, Bytes*> getters[] = {
      {&CRSAKeyObj::GetModulus, &key.n},      {&CRSAKeyObj::GetPublicExponent, &key.e},
      {&CRSAKeyObj::GetPrivateExponent, &key.d}, {&CRSAKeyObj::GetPrime1, &key.p},
      {&CRSAKeyObj::GetPrime2, &key.q},       {&CRSAKeyObj::GetExponent1, &key.dmp1},
      {&CRSAKeyObj::GetExponent2, &key.dmq1}, {&CRSAKeyObj::GetCoefficient, &key.iqmp}};
  for (auto& [get, pPart] : getters) {
    WipedBuffer value;
    ASSERT_TRUE((generator.*get)(value));
    pPart->assign(value.begin(), value.end());
  }
  EXPECT_EQ(key.n.size(), 128u);
  EXPECT_EQ(key.e, exponent);
  // Its numbers make a key that signs what the oracle verifies with n and e.
  auto signer = Key(true, key);
  const Bytes signature = Run(*signer, &CRSAKeyObj::Sign_Pad_PKCS, kDigestInfo);
  // Here kDigestInfo is 35 bytes, so the padding is 128 - 3 - 35 = 90 bytes of 0xFF; the expected
  // value is 127 bytes, 01, the padding, 00 and the DigestInfo, because the block's leading 00 is
  // absent from the number ModExp gives.
  EXPECT_EQ(keytest::ModExp(signature, key.e, key.n), Cat({{1}, Bytes(128 - 3 - kDigestInfo.size(), 0xFF), {0},
                                                           kDigestInfo}));

  // A private key on 0x02030001 cannot keep private numbers: no generation.
  CMemoryObjectStorage old(FAT8_VERSION_3_1);
  CRSAKeyObj refused(true);
  refused.SetToken(&old);
  ASSERT_TRUE(refused.InitObject());
  // On this version the private template has no part for the private exponent (see the next test),
  // and generation is refused.
  EXPECT_EQ(refused.GenerateKey(1024, exponent.data(), exponent.size()), CKR_TEMPLATE_INCONSISTENT);
}

TEST_F(RsaOnTheHost, TemplatesByVersionAndTheModulusSizes) {
  for (uint32_t version : {FAT8_VERSION_2_2, FAT8_VERSION_3_1, FAT8_VERSION_3_2}) {
    CMemoryObjectStorage storage(version);
    CRSAKeyObj key(true);
    key.SetToken(&storage);
    ASSERT_TRUE(key.InitObject()) << version;
    // Only version 3.1 leaves CKA_PRIVATE_EXPONENT without a part.
    EXPECT_EQ(key.GetAttrPart(CKA_PRIVATE_EXPONENT) == CObjectBase::NO_PART, version == FAT8_VERSION_3_1) << version;
  }
  CMemoryObjectStorage unknown(0x02030003);
  CRSAKeyObj key(false);
  key.SetToken(&unknown);
  // InitObject fails for a storage version it has no template for.
  EXPECT_FALSE(key.InitObject());

  // Without a token model to go by, the software table's 512 to 2048 bits.
  CRSAKeyObj sized(false);
  sized.SetToken(&storage_);
  // 504 and 2056 lie eight bits outside the 512 to 2048 range.
  for (auto [bits, bIn] : {std::pair<uint32_t, bool>{504, false}, {512, true}, {2048, true}, {2056, false}})
    EXPECT_EQ(sized.IsModulusBitsInRange(bits), bIn) << bits;
}

TEST_F(RsaOnTheHost, AGeneratedKeyIsMarkedLocal) {
  auto key = Key(true);
  // CKA_LOCAL follows the key's origin: imported gives 0 and generated gives 1.
  EXPECT_TRUE(key->SetBoolAttribute(CKA_LOCAL, 1));
  EXPECT_EQ(Value(*key, CKA_LOCAL), Bytes{1});
  EXPECT_TRUE(key->SetKeyOrigin(CKeyObject::KeyOrigin::kImported));
  EXPECT_EQ(Value(*key, CKA_LOCAL), Bytes{0});
  EXPECT_TRUE(key->SetKeyOrigin(CKeyObject::KeyOrigin::kGenerated));
  EXPECT_EQ(Value(*key, CKA_LOCAL), Bytes{1});
}

}  // namespace
