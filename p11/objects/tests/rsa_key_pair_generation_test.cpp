// RSA key-pair generation against the token played by the test: on a token
// that generates in its key slots (the slot it picks, what is refused
// before a command), and in software on a token that does not (OpenSSL as
// the oracle); the templates' rules, the container names and records the
// pair leaves, and what a refused registration leaves.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "daemon_protocol/ipc_codes.h"
#include "p11/objects/rsa_key_object.h"
#include "p11/objects/rsa_key_pair_generation.h"
#include "p11/objects/tests/key_token_fixture.h"
#include "p11/objects/tests/object_reading.h"
#include "p11/objects/tests/test_key_material.h"
#include "p11/objects/tests/test_object_table.h"
#include "p11/objects/tests/token_call_stages.h"
#include "p11/token_records/fat8_records.h"
#include "qvp11/pkcs11_vendor.h"

namespace {

using keytest::Bytes;
using qvtest::Cat;

// One-byte CK_BBOOL values for template entries.
const Bytes kTrue = {1}, kFalse = {0};
const Bytes kDigestInfo = Cat({{0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2B, 0x0E, 0x03, 0x02, 0x1A, 0x05, 0x00, 0x04,
                                0x14},
                               Bytes(20, 0x3D)});

// A CK_ULONG in native width and byte order, the form CKA_MODULUS_BITS takes in a template.
Bytes ULongBytes(CK_ULONG ulValue) {
  const auto* p = reinterpret_cast<const uint8_t*>(&ulValue);
  return Bytes(p, p + sizeof ulValue);
}

const Bytes k1024 = ULongBytes(1024);

// A CKA_CONTAINER_NAME value as an application gives it.
Bytes ContainerEntry(const std::string& name) {
  // The given form is the prefix and the name with no terminator; as the container test below
  // expects, it reads back as the bare name.
  return Cat({qvtest::Text(QV_CONTAINER_NAME_PREFIX), qvtest::Text(name)});
}

// The name a pair takes from its modulus: SHA-1 in upper-case hexadecimal.
std::string DerivedName(const Bytes& modulus) {
  // SHA-1 gives 20 bytes, which become 40 upper-case hex digits; hex holds two digits and a
  // terminator.
  uint8_t digest[20];
  unsigned int length = 0;
  EXPECT_EQ(1, EVP_Digest(modulus.data(), modulus.size(), digest, &length, EVP_sha1(), nullptr));
  std::string name;
  char hex[3];
  for (uint8_t b : digest) {
    std::snprintf(hex, sizeof hex, "%02X", b);
    name += hex;
  }
  return name;
}

// A name derived from the modulus reads back with a terminating zero byte, as the tests compare
// it.
Bytes NameValue(const std::string& name) { return Cat({qvtest::Text(name), {0}}); }

class KeyPairGeneration : public KeyTokenTest {
 protected:
  // The handles start as 0xBAD, so a test that expects 0 shows that the generation itself wrote
  // the zero.
  struct Outcome {
    CK_RV rv = CKR_GENERAL_ERROR;
    CK_OBJECT_HANDLE hPublic = 0xBAD;
    CK_OBJECT_HANDLE hPrivate = 0xBAD;
  };

  // Each half is an object of its own template, initialised on the fixture's storage; only the
  // application's entries are applied.
  std::unique_ptr<CRSAKeyObj> TemplateKey(bool bPrivate, const std::vector<CK_ATTRIBUTE>& entries) {
    auto key = std::make_unique<CRSAKeyObj>(bPrivate);
    key->SetObjName(bPrivate ? "RSA PriKey" : "RSA PubKey");
    key->SetToken(storage_.get());
    EXPECT_TRUE(key->InitObject());
    EXPECT_EQ(CKR_OK, key->ModifyObject(entries.data(), entries.size()));
    return key;
  }

  // C_GenerateKeyPair's work inside its bracket, with the application's
  // templates; by default a 1024-bit public token key and a private token key.
  Outcome Generate(std::vector<CK_ATTRIBUTE> publicEntries = {Entry(CKA_MODULUS_BITS, k1024)},
                   std::vector<CK_ATTRIBUTE> privateEntries = {Entry(CKA_TOKEN, kTrue)}) {
    // The template keys are built outside the bracket; their ownership moves into
    // GenerateRSAKeyPair, and table_.Adder registers what it makes.
    auto publicKey = TemplateKey(false, publicEntries);
    auto privateKey = TemplateKey(true, privateEntries);
    Outcome outcome;
    outcome.rv = InBracket([&] {
      CTokenCallStages stages(token_.get());
      return GenerateRSAKeyPair(stages, token_.get(), std::move(publicKey), std::move(privateKey), table_.Adder(),
                                &outcome.hPublic, &outcome.hPrivate);
    });
    return outcome;
  }

  // The registered RSA key under a handle; null when there is none.
  CRSAKeyObj* Key(CK_OBJECT_HANDLE hObject) { return dynamic_cast<CRSAKeyObj*>(table_.Find(hObject)); }

  // Marks key slots as holding keys in one volume's key-slot index.
  void UseKeySlots(bool bPrivate, const std::vector<uint8_t>& slots) {
    // The whole index file is rewritten, so each call replaces the marks of earlier ones: slots
    // not listed become free.
    ASSERT_EQ(CKR_OK, OnVolume(bPrivate, [&] {
      uint8_t index[KEY_SLOT_INDEX_SIZE] = {};
      // Any nonzero byte at an entry marks its slot used.
      for (uint8_t k : slots) index[KEY_SLOT_INDEX_ENTRIES + k] = static_cast<uint8_t>(0x40 + k);
      CK_RV rv = token_->fs_OpenFile(KEY_SLOT_INDEX_FILE_ID);
      if (rv == CKR_OK) rv = token_->fs_WriteFile(index, sizeof index);
      // The file is closed even when opening or writing failed.
      token_->CloseFile();
      return rv;
    }));
  }

  // The token's containers as its records now say.
  std::map<std::string, CCryptToken::Container> Containers() {
    // ListContainers with null outputs rereads the token's records, so Containers() reflects the
    // token and not an earlier copy.
    EXPECT_EQ(CKR_OK, InBracket([&] { return token_->ListContainers(nullptr, nullptr); }));
    return token_->Containers();
  }

  // Token locks taken inside the bracket besides its own.
  size_t InnerLocks() { return Sent(CMD_LOCK_TOKEN).size() - 1; }

  // The token and slot exist only after the base fixture's SetUp, so the table is rebuilt with
  // them there.
  CTestObjectTable table_{nullptr, nullptr};

  void SetUp() override {
    KeyTokenTest::SetUp();
    table_ = CTestObjectTable(token_.get(), slot_.get());
  }
};

// ------------------------------------------------------ on the token

TEST_F(KeyPairGeneration, TemplatesThatCannotMakeAPairAreRefusedBeforeAnyTokenCommand) {
  const Bytes k4096 = ULongBytes(4096), k256 = ULongBytes(256);
  struct Case {
    const char* what;
    std::vector<CK_ATTRIBUTE> publicEntries;
    std::vector<CK_ATTRIBUTE> privateEntries;
    CK_RV rv;
  };
  // A private key that is a session object or not private, a missing modulus size, and 4096 or 256
  // bits are each refused by template checks alone: no inner lock, no generation command, zero
  // handles and no call into the table.
  const Case cases[] = {
      {"a private key that is a session object", {Entry(CKA_MODULUS_BITS, k1024)}, {}, CKR_TEMPLATE_INCONSISTENT},
      {"a private key that is not private",
       {Entry(CKA_MODULUS_BITS, k1024)},
       {Entry(CKA_TOKEN, kTrue), Entry(CKA_PRIVATE, kFalse)},
       CKR_TEMPLATE_INCONSISTENT},
      {"no modulus size", {}, {Entry(CKA_TOKEN, kTrue)}, CKR_TEMPLATE_INCOMPLETE},
      {"4096 bits", {Entry(CKA_MODULUS_BITS, k4096)}, {Entry(CKA_TOKEN, kTrue)}, CKR_MECHANISM_PARAM_INVALID},
      {"256 bits", {Entry(CKA_MODULUS_BITS, k256)}, {Entry(CKA_TOKEN, kTrue)}, CKR_MECHANISM_PARAM_INVALID},
  };
  for (const Case& c : cases) {
    daemon_->ForgetRequests();
    const Outcome outcome = Generate(c.publicEntries, c.privateEntries);
    EXPECT_EQ(outcome.rv, c.rv) << c.what;
    EXPECT_EQ(InnerLocks(), 0u) << c.what;
    EXPECT_TRUE(Sent(CMD_GEN_KEY_PAIR).empty()) << c.what;
    EXPECT_EQ(outcome.hPublic, 0u) << c.what;
    EXPECT_EQ(outcome.hPrivate, 0u) << c.what;
  }
  EXPECT_EQ(table_.Calls(), 0);
}

TEST_F(KeyPairGeneration, WithoutAUserLoginTheTokenGeneratesNothing) {
  struct Case {
    const char* what;
    CTestSlot::Login login;
    std::string cachedPin;
  };
  // A slot with a user login but a cached PIN the token refuses fails like no login at all.
  const Case cases[] = {{"nobody logged in", CTestSlot::Login::kNobody, kUserPin},
                        {"the SO logged in", CTestSlot::Login::kSO, kUserPin},
                        {"a cached PIN the token refuses", CTestSlot::Login::kUser, "1357"}};
  for (const Case& c : cases) {
    slot_->SetLogin(c.login);
    token_->CacheUserPin(reinterpret_cast<const uint8_t*>(c.cachedPin.data()), c.cachedPin.size());
    daemon_->ForgetRequests();
    EXPECT_EQ(Generate().rv, CKR_USER_NOT_LOGGED_IN) << c.what;
    // Exactly one inner lock is taken: the login is checked after the generation has locked the
    // token, and nothing is generated.
    EXPECT_EQ(InnerLocks(), 1u) << c.what << ": the login is checked under the generation's own lock";
    EXPECT_TRUE(Sent(CMD_GEN_KEY_PAIR).empty()) << c.what;
  }
  EXPECT_EQ(table_.Calls(), 0);
  // No key slot is marked on either volume.
  EXPECT_EQ(IndexEntries(false), Bytes(KEY_SLOT_COUNT, 0));
  EXPECT_EQ(IndexEntries(true), Bytes(KEY_SLOT_COUNT, 0));
}

TEST_F(KeyPairGeneration, TheTokenGeneratesInTheLowestKeySlotFreeOnBothVolumes) {
  struct Case {
    const char* what;
    std::vector<uint8_t> publicUsed, privateUsed;
    CK_RV rv;
    uint8_t ucKID;
  };
  // The slot is the lowest one free on both volumes: {0,1} and {0} give 2, and {3} and {0,1,2}
  // give 4, even though 3 is free privately; when every slot from 0 to 8 is used on one volume or
  // the other, generation fails with CKR_DEVICE_MEMORY before any command.
  const Case cases[] = {
      {"slots 0 and 1 used publicly, 0 privately", {0, 1}, {0}, CKR_OK, 2},
      {"slots used on one volume only count", {3}, {0, 1, 2}, CKR_OK, 4},
      {"every slot used on one volume or the other", {0, 2, 4, 6, 8}, {1, 3, 5, 7}, CKR_DEVICE_MEMORY, 0},
      {"every slot used on the private volume", {}, {0, 1, 2, 3, 4, 5, 6, 7, 8}, CKR_DEVICE_MEMORY, 0},
  };
  for (const Case& c : cases) {
    // Rewriting both indexes also clears the slots that earlier cases' pairs took.
    UseKeySlots(false, c.publicUsed);
    UseKeySlots(true, c.privateUsed);
    daemon_->ForgetRequests();
    const size_t keysBefore = table_.Count();
    const Outcome outcome = Generate();
    ASSERT_EQ(outcome.rv, c.rv) << c.what;
    if (c.rv != CKR_OK) {
      EXPECT_TRUE(Sent(CMD_GEN_KEY_PAIR).empty()) << c.what;
      EXPECT_EQ(table_.Count(), keysBefore) << c.what;
      continue;
    }
    const std::vector<Bytes> generated = Sent(CMD_GEN_KEY_PAIR);
    ASSERT_EQ(generated.size(), 1u) << c.what;
    // The generation command's first byte is the key slot.
    EXPECT_EQ(generated[0][0], c.ucKID) << c.what;
    ASSERT_NE(Key(outcome.hPublic), nullptr) << c.what;
    ASSERT_NE(Key(outcome.hPrivate), nullptr) << c.what;
    CRSAKeyObj& publicKey = *Key(outcome.hPublic);
    CRSAKeyObj& privateKey = *Key(outcome.hPrivate);
    EXPECT_EQ(publicKey.GetKID(), c.ucKID) << c.what;
    EXPECT_EQ(privateKey.GetKID(), c.ucKID) << c.what;
    // Each volume's index names its half's record for that slot now.
    EXPECT_EQ(IndexEntries(false)[c.ucKID], publicKey.GetObjFileID()) << c.what;
    EXPECT_EQ(IndexEntries(true)[c.ucKID], privateKey.GetObjFileID()) << c.what;
  }
}

TEST_F(KeyPairGeneration, APairFromTheTokenHoldsTheSlotsPublicKeyAndSignsWithIt) {
  // A public template asking for a private session key is made a public
  // token key without a word.
  const Outcome outcome = Generate({Entry(CKA_MODULUS_BITS, k1024), Entry(CKA_TOKEN, kFalse),
                                    Entry(CKA_PRIVATE, kTrue)},
                                   {Entry(CKA_TOKEN, kTrue), Entry(CKA_PRIVATE, kTrue)});
  ASSERT_EQ(outcome.rv, CKR_OK);
  ASSERT_NE(Key(outcome.hPublic), nullptr);
  ASSERT_NE(Key(outcome.hPrivate), nullptr);
  CRSAKeyObj& publicKey = *Key(outcome.hPublic);
  CRSAKeyObj& privateKey = *Key(outcome.hPrivate);
  const CScriptedKeySlots::RsaSlot slot = slots_->Slot(publicKey.GetKID());
  EXPECT_EQ(Value(publicKey, CKA_TOKEN), kTrue);
  EXPECT_EQ(Value(publicKey, CKA_PRIVATE), kFalse);
  for (CRSAKeyObj* pKey : {&publicKey, &privateKey}) {
    EXPECT_EQ(Value(*pKey, CKA_MODULUS), slot.modulus);
    EXPECT_EQ(Value(*pKey, CKA_PUBLIC_EXPONENT), slot.exponent);
    EXPECT_EQ(Value(*pKey, CKA_LOCAL), kTrue);
  }
  EXPECT_EQ(Value(privateKey, CKA_ALWAYS_SENSITIVE), kTrue);
  EXPECT_EQ(Value(privateKey, CKA_NEVER_EXTRACTABLE), kTrue);
  const std::vector<Bytes> generated = Sent(CMD_GEN_KEY_PAIR);
  ASSERT_EQ(generated.size(), 1u);
  // Bytes 2 to 5 of the command carry the modulus size in bits.
  EXPECT_EQ(Bytes(generated[0].begin() + 2, generated[0].begin() + 6), qvtest::U32(1024));

  Bytes signature(128);
  CK_ULONG ulLength = signature.size();
  // Signing with the token's key needs the PIN verified again inside a bracket; the && skips
  // signing when it fails.
  ASSERT_TRUE(InBracket([&] {
    return token_->ReVerifyUPin() == CKR_OK &&
           privateKey.Sign_Pad_PKCS(kDigestInfo.data(), kDigestInfo.size(), signature.data(), &ulLength);
  }));
  signature.resize(ulLength);
  EXPECT_TRUE(keytest::OracleVerifyPkcs1(Value(publicKey, CKA_MODULUS), Value(publicKey, CKA_PUBLIC_EXPONENT), signature,
                                     kDigestInfo));
}

// A generation that fails once the token may have made the key leaves no
// private key that no object names: while the token is there the slot's
// private half is overwritten at once, and the empty file that stood for
// the key on the private volume goes; with the token pulled the file stays
// for the next login. A generation that succeeds leaves no such file.
TEST_F(KeyPairGeneration, AFailureAfterTheTokenMayHaveMadeTheKeyLeavesNoUnnamedPrivateKey) {
  struct Case {
    const char* what;
    std::function<void()> arm;
    CK_RV rv;
    bool bLive;  // the slot still holds the key the token made
  };
  const Case cases[] = {
      {"a clean generation", [] {}, CKR_OK, true},
      {"the generation's answer lost", [&] { slots_->FailKeyWrite(1, true, false); }, CKR_DEVICE_ERROR, false},
      {"the public half unread",
       [&] {
         // Any CMD_READ_KEY is answered with a general error, so the generated public half cannot
         // be read back.
         daemon_->On(CMD_READ_KEY, [](const Bytes&) { return ScriptedTokenDaemon::Answer{CMDR_GENERAL_ERROR, {}}; });
       },
       CKR_DEVICE_ERROR, false},
      {"the private key's registration refused", [&] { table_.RefuseObjects(true, CKR_FUNCTION_FAILED); },
       CKR_FUNCTION_FAILED, false},
      {"the token pulled at the generation", [&] { slots_->FailKeyWrite(1, true, true); }, CKR_DEVICE_REMOVED, true},
  };
  for (const Case& c : cases) {
    c.arm();
    const Outcome outcome = Generate();
    // The scripted failures are undone and the token reinserted before the checks, so each case
    // starts from a working token whichever expectation fails.
    slots_->Install();
    slots_->FailKeyWrite(0, false, false);
    daemon_->Token().Reinsert();
    table_.RefuseObjects(true, CKR_OK);
    EXPECT_EQ(outcome.rv, c.rv) << c.what;
    const CScriptedKeySlots::RsaSlot slot = slots_->Slot(0);
    EXPECT_EQ(keytest::IsKeyPair(slot.modulus, slot.exponent, slot.privateExponent), c.bLive) << c.what;
    // An unnamed private file remains only when a generation failed while the slot still holds a
    // live key: the token pulled.
    EXPECT_EQ(UnnamedPrivateFiles().size(), outcome.rv == CKR_OK || !c.bLive ? 0u : 1u) << c.what;
    if (c.rv == CKR_OK) {
      ASSERT_NE(Key(outcome.hPrivate), nullptr);
      EXPECT_EQ(IndexEntries(true)[0], Key(outcome.hPrivate)->GetObjFileID()) << c.what << ": the key is named";
      // The pair goes again: its slot is taken by the next cases.
      ASSERT_EQ(OnVolume(false, [&] { return Key(outcome.hPublic)->DeleteObjectFiles(); }), CKR_OK);
      ASSERT_EQ(OnVolume(true, [&] { return Key(outcome.hPrivate)->DeleteObjectFiles(); }), CKR_OK);
    } else {
      // No failed case names a private key in slot 0.
      EXPECT_EQ(IndexEntries(true)[0], 0) << c.what;
    }
  }
}

// ------------------------------------------------------ container names

TEST_F(KeyPairGeneration, BothHalvesShareOneContainerNamedAfterTheModulusUnlessBothAreNamed) {
  const Bytes kApp = ContainerEntry("app"), kOther = ContainerEntry("other");
  struct Case {
    const char* what;
    std::vector<CK_ATTRIBUTE> publicNames, privateNames;
    bool bDerived;
  };
  // The modulus-derived name is used unless both templates give a name; then each half keeps its
  // own name and counts once.
  const Case cases[] = {
      {"no names", {}, {}, true},
      {"a name on the public template only", {Entry(CKA_CONTAINER_NAME, kApp)}, {}, true},
      {"a name on the private template only", {}, {Entry(CKA_CONTAINER_NAME, kApp)}, true},
      {"both named", {Entry(CKA_CONTAINER_NAME, kApp)}, {Entry(CKA_CONTAINER_NAME, kOther)}, false},
  };
  for (const Case& c : cases) {
    std::vector<CK_ATTRIBUTE> publicEntries = {Entry(CKA_MODULUS_BITS, k1024)};
    std::vector<CK_ATTRIBUTE> privateEntries = {Entry(CKA_TOKEN, kTrue)};
    publicEntries.insert(publicEntries.end(), c.publicNames.begin(), c.publicNames.end());
    privateEntries.insert(privateEntries.end(), c.privateNames.begin(), c.privateNames.end());
    const Outcome outcome = Generate(publicEntries, privateEntries);
    ASSERT_EQ(outcome.rv, CKR_OK) << c.what;
    ASSERT_NE(Key(outcome.hPublic), nullptr) << c.what;
    ASSERT_NE(Key(outcome.hPrivate), nullptr) << c.what;
    CRSAKeyObj& publicKey = *Key(outcome.hPublic);
    CRSAKeyObj& privateKey = *Key(outcome.hPrivate);
    const auto containers = Containers();
    if (c.bDerived) {
      const std::string name = DerivedName(Value(publicKey, CKA_MODULUS));
      EXPECT_EQ(Value(publicKey, CKA_CONTAINER_NAME), NameValue(name)) << c.what;
      EXPECT_EQ(Value(privateKey, CKA_CONTAINER_NAME), NameValue(name)) << c.what;
      ASSERT_EQ(containers.count(name), 1u) << c.what;
      EXPECT_EQ(containers.at(name).ucRefs, 2) << c.what << ": both halves count";
    } else {
      EXPECT_EQ(Value(publicKey, CKA_CONTAINER_NAME), qvtest::Text("app")) << c.what;
      EXPECT_EQ(Value(privateKey, CKA_CONTAINER_NAME), qvtest::Text("other")) << c.what;
      ASSERT_EQ(containers.count("app") + containers.count("other"), 2u) << c.what;
      EXPECT_EQ(containers.at("app").ucRefs, 1) << c.what;
      EXPECT_EQ(containers.at("other").ucRefs, 1) << c.what;
    }
  }
  // Nothing deletes the pairs, so containers accumulate: three derived names, one per pair of a
  // different modulus, and the two given ones.
  EXPECT_EQ(Containers().size(), 5u) << "three derived names and the two given ones";
}

// ------------------------------------------------------ in software

class KeyPairGenerationInSoftware : public KeyPairGeneration {
 protected:
  void SetUp() override {
    // Started this way, the token does not generate in its key slots: the tests below send no
    // generation command and the key is made on the host.
    Start(FAT8_VERSION_3_2, false);
    table_ = CTestObjectTable(token_.get(), slot_.get());
  }

  // The private key's numbers loaded from its attributes, as an operation
  // on the host loads them.
  static bool LoadNumbers(CRSAKeyObj& key) {
    using Setter = bool (CRSAKeyObj::*)(const CObjAttr*);
    const std::pair<CK_ATTRIBUTE_TYPE, Setter> numbers[] = {
        {CKA_MODULUS, &CRSAKeyObj::SetModulus},         {CKA_PUBLIC_EXPONENT, &CRSAKeyObj::SetPublicExponent},
        {CKA_PRIVATE_EXPONENT, &CRSAKeyObj::SetPrivateExponent}, {CKA_PRIME_1, &CRSAKeyObj::SetPrime1},
        {CKA_PRIME_2, &CRSAKeyObj::SetPrime2},          {CKA_EXPONENT_1, &CRSAKeyObj::SetExponent1},
        {CKA_EXPONENT_2, &CRSAKeyObj::SetExponent2},    {CKA_COEFFICIENT, &CRSAKeyObj::SetCoefficient}};
    for (const auto& [type, set] : numbers) {
      CObjAttr* pAttr = nullptr;
      if (!key.GetObjAttrByType(type, &pAttr) || pAttr->GetValueLen() == 0 || !(key.*set)(pAttr)) return false;
    }
    return true;
  }
};

TEST_F(KeyPairGenerationInSoftware, APairFromOpenSSLSignsAndVerifiesWithItsPublicHalf) {
  struct Case {
    const char* what;
    std::vector<CK_ATTRIBUTE> publicExtra;
    Bytes exponent;
  };
  const Bytes k3 = {3};
  // Without CKA_PUBLIC_EXPONENT in the template the exponent is 1 0 1.
  const Case cases[] = {{"the template's default exponent", {}, {1, 0, 1}},
                        {"an exponent of 3", {Entry(CKA_PUBLIC_EXPONENT, k3)}, k3}};
  for (const Case& c : cases) {
    std::vector<CK_ATTRIBUTE> publicEntries = {Entry(CKA_MODULUS_BITS, k1024)};
    publicEntries.insert(publicEntries.end(), c.publicExtra.begin(), c.publicExtra.end());
    daemon_->ForgetRequests();
    const Outcome outcome = Generate(publicEntries);
    ASSERT_EQ(outcome.rv, CKR_OK) << c.what;
    EXPECT_TRUE(Sent(CMD_GEN_KEY_PAIR).empty()) << c.what;
    ASSERT_NE(Key(outcome.hPublic), nullptr) << c.what;
    ASSERT_NE(Key(outcome.hPrivate), nullptr) << c.what;
    CRSAKeyObj& publicKey = *Key(outcome.hPublic);
    CRSAKeyObj& privateKey = *Key(outcome.hPrivate);
    const Bytes n = Value(publicKey, CKA_MODULUS);
    EXPECT_EQ(n.size(), 128u) << c.what;
    EXPECT_EQ(Value(publicKey, CKA_PUBLIC_EXPONENT), c.exponent) << c.what;
    EXPECT_EQ(Value(privateKey, CKA_MODULUS), n) << c.what;
    EXPECT_EQ(Value(privateKey, CKA_PUBLIC_EXPONENT), c.exponent) << c.what;
    EXPECT_EQ(Value(publicKey, CKA_LOCAL), kTrue) << c.what;
    EXPECT_EQ(Value(privateKey, CKA_LOCAL), kTrue) << c.what;

    ASSERT_TRUE(LoadNumbers(privateKey)) << c.what;
    Bytes signature(128);
    CK_ULONG ulLength = signature.size();
    ASSERT_TRUE(privateKey.Sign_Pad_PKCS(kDigestInfo.data(), kDigestInfo.size(), signature.data(), &ulLength));
    signature.resize(ulLength);
    EXPECT_TRUE(keytest::OracleVerifyPkcs1(n, c.exponent, signature, kDigestInfo)) << c.what;

    const std::string name = DerivedName(n);
    EXPECT_EQ(Value(privateKey, CKA_CONTAINER_NAME), NameValue(name)) << c.what;
    // Both halves count in the one derived container.
    EXPECT_EQ(Containers().at(name).ucRefs, 2) << c.what;
  }
}

TEST_F(KeyPairGenerationInSoftware, WhatIsRefusedBeforeAKeyIsMadeLeavesNothing) {
  const Bytes k4096 = ULongBytes(4096), kEven = {1, 0, 2};
  struct Case {
    const char* what;
    CTestSlot::Login login;
    std::vector<CK_ATTRIBUTE> publicEntries;
    CK_RV rv;
  };
  // In software, a modulus size out of range, an even exponent and a missing login are all refused
  // without an inner lock, unlike the token path where the login is checked under the generation's
  // lock.
  const Case cases[] = {
      {"4096 bits", CTestSlot::Login::kUser, {Entry(CKA_MODULUS_BITS, k4096)}, CKR_MECHANISM_PARAM_INVALID},
      {"an even exponent",
       CTestSlot::Login::kUser,
       {Entry(CKA_MODULUS_BITS, k1024), Entry(CKA_PUBLIC_EXPONENT, kEven)},
       CKR_TEMPLATE_INCONSISTENT},
      {"nobody logged in", CTestSlot::Login::kNobody, {Entry(CKA_MODULUS_BITS, k1024)}, CKR_USER_NOT_LOGGED_IN},
  };
  for (const Case& c : cases) {
    slot_->SetLogin(c.login);
    daemon_->ForgetRequests();
    const Outcome outcome = Generate(c.publicEntries);
    EXPECT_EQ(outcome.rv, c.rv) << c.what;
    EXPECT_EQ(InnerLocks(), 0u) << c.what;
    EXPECT_EQ(outcome.hPublic, 0u) << c.what;
  }
  EXPECT_EQ(table_.Calls(), 0);
  // A refusal here records no container.
  EXPECT_TRUE(Containers().empty());
}

// The private half is registered first: one the slot refuses leaves nothing
// registered, a refused public half leaves the private key alone.
TEST_F(KeyPairGenerationInSoftware, ThePrivateHalfIsRegisteredFirst) {
  // The first argument true refuses private registrations.
  table_.RefuseObjects(true, CKR_DEVICE_MEMORY);
  Outcome outcome = Generate();
  EXPECT_EQ(outcome.rv, CKR_DEVICE_MEMORY);
  EXPECT_EQ(outcome.hPublic, 0u);
  EXPECT_EQ(table_.Count(), 0u);
  // One call to the table shows that a refused private half stops generation before the public
  // half is registered.
  EXPECT_EQ(table_.Calls(), 1) << "the public half was not tried";

  table_.RefuseObjects(true, CKR_OK);
  table_.RefuseObjects(false, CKR_DEVICE_MEMORY);
  outcome = Generate();
  EXPECT_EQ(outcome.rv, CKR_DEVICE_MEMORY);
  EXPECT_EQ(outcome.hPublic, 0u);
  // With only the public half refused, the private key stays registered and the public handle
  // stays 0.
  ASSERT_EQ(table_.Count(), 1u);
  ASSERT_NE(Key(outcome.hPrivate), nullptr);
  CRSAKeyObj& privateKey = *Key(outcome.hPrivate);
  EXPECT_TRUE(privateKey.IsPrivateKey());
  const std::string name = DerivedName(Value(privateKey, CKA_MODULUS));
  // The private key's saved record still names its container, which therefore counts one
  // reference.
  EXPECT_EQ(Containers().at(name).ucRefs, 1) << "the saved private key names its container";
}

}  // namespace
