// RSA keys in the key slots of a virtual token, through the real daemon and
// token driver, with OpenSSL as the oracle: imported keys sign and decrypt
// on the token, and a pair the token generated keeps its slot when its
// public key object is replaced, until the private key is destroyed.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "p11/objects/rsa_key_object.h"
#include "p11/objects/tests/object_reading.h"
#include "p11/objects/tests/stack_module.h"
#include "p11/objects/tests/test_key_material.h"
#include "qvp11/pkcs11_vendor.h"
#include "tests/support/byte_builders.h"
#include "tests/support/ipc_isolation.h"
#include "tests/support/token_stack.h"

namespace {

using keytest::Bytes;
using keytest::RsaKey;
using qvtest::Cat;
using qvtest::TokenStack;
using qvtest::Zeros;

// Byte values that CKA_TOKEN and CKA_PRIVATE take; NewKey picks one per key. The digest info is a
// 15-byte prefix followed by 20 bytes of 0x6E, 35 bytes in all, and it goes to the PKCS padding
// operations as it stands.
const Bytes kTrue = {1}, kFalse = {0};
const Bytes kDigestInfo = Cat({{0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2B, 0x0E, 0x03, 0x02, 0x1A, 0x05, 0x00, 0x04,
                                0x14},
                               Bytes(20, 0x6E)});

class KeysOnTheRealStack : public qvtest::IsolatedTest {
 protected:
  // The SO PIN is used twice: CreateToken sets it, and InitialiseAndLogIn presents it again, so
  // both calls must get the same string.
  const std::string kSOPin = "so-secret-1";
  const std::string kUserPin = TokenStack::kDefaultUserPin;

  // Each step depends on the one before it, so a step that fails stops setup with the daemon's
  // output attached: token created, daemon started, slot 0 reporting the token, module started,
  // then initialised and logged in.
  void SetUp() override {
    stack_.CreateToken("keys", "4711-user", kSOPin, {8, 7, 6, 5, 4, 3, 2, 1});
    ASSERT_TRUE(stack_.Start()) << stack_.Daemon().Output();
    ASSERT_TRUE(stack_.WaitForToken(TokenStack::kSlot0, true)) << stack_.Daemon().Output();
    module_ = std::make_unique<StackModule>();
    ASSERT_TRUE(module_->bStarted);
    ASSERT_EQ(CKR_OK, module_->InitialiseAndLogIn(kSOPin, kUserPin));
  }

  void TearDown() override { module_.reset(); }


  template <typename Work>
  auto InBracket(Work work) {
    return module_->InBracket(work);
  }

  template <typename Work>
  auto OnVolume(bool bPrivate, Work work) {
    // A failed mount is recorded with EXPECT, not ASSERT, so the work still runs and its own
    // result is what the caller checks.
    return InBracket([&] {
      EXPECT_EQ(CKR_OK, module_->token->fs_MountStorage(bPrivate));
      return work();
    });
  }

  // InitObject has to come before ModifyObject. CKA_TOKEN and CKA_PRIVATE are appended after the
  // caller's entries, so every key made here is a token object whose private flag matches the
  // volume it belongs to.
  std::unique_ptr<CRSAKeyObj> NewKey(bool bPrivate, std::vector<CK_ATTRIBUTE> entries) {
    auto key = std::make_unique<CRSAKeyObj>(bPrivate);
    key->SetObjName(bPrivate ? "RSA PriKey" : "RSA PubKey");
    key->SetToken(module_->storage.get());
    EXPECT_TRUE(key->InitObject());
    entries.push_back(Entry(CKA_TOKEN, kTrue));
    entries.push_back(Entry(CKA_PRIVATE, bPrivate ? kTrue : kFalse));
    EXPECT_EQ(CKR_OK, key->ModifyObject(entries.data(), entries.size()));
    return key;
  }

  // The oracle's key imported as C_CreateObject imports it.
  std::unique_ptr<CRSAKeyObj> Import(bool bPrivate, const RsaKey& oracle) {
    // Only the modulus and public exponent are sent for a public key; the private key also gets
    // all six CRT components from the oracle.
    std::vector<CK_ATTRIBUTE> entries = {Entry(CKA_MODULUS, oracle.n), Entry(CKA_PUBLIC_EXPONENT, oracle.e)};
    if (bPrivate)
      entries.insert(entries.end(), {Entry(CKA_PRIVATE_EXPONENT, oracle.d), Entry(CKA_PRIME_1, oracle.p),
                                     Entry(CKA_PRIME_2, oracle.q), Entry(CKA_EXPONENT_1, oracle.dmp1),
                                     Entry(CKA_EXPONENT_2, oracle.dmq1), Entry(CKA_COEFFICIENT, oracle.iqmp)});
    auto key = NewKey(bPrivate, entries);
    // The steps run inside one bracket, and each runs only if the one before returned CKR_OK, so
    // the first failing code is the one compared. The key is returned even on failure, with
    // whatever state it reached.
    EXPECT_EQ(CKR_OK, InBracket([&] {
      CK_RV rv = module_->token->ReVerifyUPin();
      if (rv == CKR_OK) rv = key->ChooseImportKeySlot();
      if (rv == CKR_OK) rv = key->SaveRSAKey();
      if (rv == CKR_OK) rv = module_->token->fs_MountStorage(bPrivate);
      return rv == CKR_OK ? key->SaveObject(true) : rv;
    }));
    return key;
  }

  using Operation = bool (CRSAKeyObj::*)(const uint8_t*, CK_ULONG, uint8_t*, CK_ULONG*);
  // Runs one of the key's raw operations after re-verifying the user PIN. ulLength goes in as the
  // buffer size and comes back as the output length. When the bracket reports failure the result
  // is empty, so the comparison against the expected bytes fails.
  Bytes Run(CRSAKeyObj& key, Operation op, const Bytes& in) {
    // 128 bytes is exactly one block of a 1024-bit modulus (1024 / 8), which is the largest output
    // the test keys can produce.
    Bytes out(128);
    CK_ULONG ulLength = out.size();
    const bool bDone = InBracket([&] {
      return module_->token->ReVerifyUPin() == CKR_OK && (key.*op)(in.data(), in.size(), out.data(), &ulLength);
    });
    if (!bDone) return {};
    out.resize(ulLength);
    return out;
  }

  qvtest::TokenStack stack_;
  std::unique_ptr<StackModule> module_;
};

TEST_F(KeysOnTheRealStack, ImportedKeysSignAndDecryptOnTheTokenAsOpenSSLExpects) {
  const RsaKey& oracle = keytest::Rsa1024();
  auto privateKey = Import(true, oracle);
  auto publicKey = Import(false, oracle);
  EXPECT_EQ(publicKey->GetKID(), privateKey->GetKID()) << "the other half of the same key shares its slot";

  const Bytes signature = Run(*privateKey, &CRSAKeyObj::Sign_Pad_PKCS, kDigestInfo);
  EXPECT_TRUE(keytest::OracleVerifyPkcs1(oracle, signature, kDigestInfo));
  // The token right-aligns raw input in a block of the modulus length.
  EXPECT_EQ(Run(*privateKey, &CRSAKeyObj::Sign_Pad_X509, {1, 2, 3}),
            keytest::PrivateRaw(oracle, Cat({Zeros(125), {1, 2, 3}})));
  const Bytes secret = {'s', 'e', 's', 's', 'i', 'o', 'n'};
  EXPECT_EQ(Run(*privateKey, &CRSAKeyObj::Decrypt_Pad_PKCS, keytest::OracleEncryptPkcs1(oracle, secret)), secret);
  // With a leading zero byte, the 128-byte block stays numerically below any 128-byte modulus,
  // whose top byte is nonzero, so a raw RSA round trip gives the block back unchanged.
  const Bytes block = Cat({Zeros(1), Bytes(127, 0x2D)});
  EXPECT_EQ(Run(*privateKey, &CRSAKeyObj::Decrypt_Pad_X509, keytest::PublicRaw(oracle, block)), block);

  // Another view of the token reads both keys back, the public half from
  // the slot; the public key verifies the token's signature on the host.
  std::unique_ptr<CRSAKeyObj> loaded[2];
  // loaded[0] is the public key and loaded[1] the private one. Each is rebuilt only from the saved
  // key's KID and object file ID, on a freshly mounted volume of the matching kind.
  for (bool bPrivate : {false, true}) {
    const CRSAKeyObj& saved = bPrivate ? *privateKey : *publicKey;
    auto& key = loaded[bPrivate ? 1 : 0];
    key = std::make_unique<CRSAKeyObj>(bPrivate);
    key->SetToken(module_->storage.get());
    key->SetKID(saved.GetKID());
    ASSERT_TRUE(key->InitObject());
    key->SetObjTokenAttr();
    key->SetObjPrivateAttr(bPrivate);
    ASSERT_EQ(CKR_OK, OnVolume(bPrivate, [&] { return key->LoadObjFile(saved.GetObjFileID()); }));
    EXPECT_EQ(InBracket([&] { return Value(*key, CKA_MODULUS); }), oracle.n);
    EXPECT_EQ(Value(*key, CKA_PUBLIC_EXPONENT), oracle.e);
  }
  // 1024-bit modulus / 8 = 128 bytes, read back from the loaded public object rather than from the
  // oracle.
  EXPECT_EQ(loaded[0]->GetModulusLen(), 128u);
  EXPECT_EQ(loaded[0]->Verify_Pad_PKCS(signature.data(), signature.size(), kDigestInfo.data(), kDigestInfo.size()),
            CKR_OK);
  EXPECT_TRUE(keytest::OracleVerifyPkcs1(oracle, Run(*loaded[1], &CRSAKeyObj::Sign_Pad_PKCS, kDigestInfo),
                                         kDigestInfo));
}

TEST_F(KeysOnTheRealStack, AGeneratedPairKeepsItsSlotWhenItsPublicKeyIsReplaced) {
  // The token generates a pair in a slot free on both volumes, and both
  // objects are registered with its public half.
  uint8_t ucKID = 0xFF;
  // These are output buffers big enough for the token's answer. They are cut to the returned
  // lengths, and the resize runs even when a command failed.
  Bytes n(256), e(4);
  ASSERT_EQ(CKR_OK, InBracket([&] {
    CK_RV rv = module_->token->ReVerifyUPin();
    if (rv == CKR_OK)
      rv = CRSAKeyObj::FindKeySlotFreeOnBothVolumes(module_->token.get(), module_->storage.get(), &ucKID);
    if (rv == CKR_OK) rv = module_->token->cmd_GenKeyPair(ucKID, 1024);
    CK_ULONG ulN = n.size(), ulE = e.size();
    if (rv == CKR_OK) rv = module_->token->cmd_ReadPubKey(ucKID, n.data(), &ulN, e.data(), &ulE);
    n.resize(ulN);
    e.resize(ulE);
    return rv;
  }));
  // A 1024-bit pair must come back with a 128-byte modulus.
  ASSERT_EQ(n.size(), 128u);
  std::unique_ptr<CRSAKeyObj> pair[2];
  for (bool bPrivate : {false, true}) {
    auto& key = pair[bPrivate ? 1 : 0];
    key = NewKey(bPrivate, {Entry(CKA_MODULUS, n), Entry(CKA_PUBLIC_EXPONENT, e)});
    // The objects are tied to the generated slot directly through SetKID, not through
    // ChooseImportKeySlot as in Import.
    ASSERT_TRUE(key->SetKeyOrigin(CKeyObject::KeyOrigin::kGenerated));
    key->SetKID(ucKID);
    ASSERT_EQ(CKR_OK, OnVolume(bPrivate, [&] { return key->SaveObject(true); }));
  }
  EXPECT_TRUE(keytest::VerifiesPkcs1(n, e, Run(*pair[1], &CRSAKeyObj::Sign_Pad_PKCS, kDigestInfo), kDigestInfo));

  // The public key object goes, and another public key comes.
  ASSERT_EQ(CKR_OK, OnVolume(false, [&] { return pair[0]->DeleteObjectFiles(); }));
  auto other = Import(false, keytest::Rsa1024());
  EXPECT_NE(other->GetKID(), ucKID) << "the slot still holds the private half of the pair";
  EXPECT_TRUE(keytest::VerifiesPkcs1(n, e, Run(*pair[1], &CRSAKeyObj::Sign_Pad_PKCS, kDigestInfo), kDigestInfo))
      << "the private key still signs with its own modulus";

  // Destroyed, the private key leaves no material behind in the slot.
  ASSERT_TRUE(InBracket([&] {
    return module_->token->ReVerifyUPin() == CKR_OK && module_->token->fs_MountStorage(true) == CKR_OK &&
           pair[1]->DeleteObjectFiles() == CKR_OK;
  }));
  Bytes signature(128);
  CK_ULONG ulLength = signature.size();
  // The sign command is sent straight to ucKID, without going through the key object, so what it
  // checks is the slot itself, not the object's files.
  const CK_RV rv = InBracket([&] {
    return module_->token->cmd_RSASignPKCS(ucKID, kDigestInfo.data(), kDigestInfo.size(), signature.data(),
                                           &ulLength);
  });
  signature.resize(ulLength);
  // The check passes if the command fails or if its output no longer verifies under the generated
  // pair's modulus and exponent.
  EXPECT_FALSE(rv == CKR_OK && keytest::VerifiesPkcs1(n, e, signature, kDigestInfo));
}

}  // namespace
