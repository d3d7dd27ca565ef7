// RSA key-pair generation on a virtual token through the real daemon and
// token driver: the token generates the pair in a key slot under a token
// lock taken inside the caller's, both halves are saved with their
// container, and the private half signs on the token what OpenSSL verifies
// with the public half.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "p11/objects/container_name.h"
#include "p11/objects/rsa_key_object.h"
#include "p11/objects/rsa_key_pair_generation.h"
#include "p11/objects/tests/object_reading.h"
#include "p11/objects/tests/stack_module.h"
#include "p11/objects/tests/test_key_material.h"
#include "p11/objects/tests/test_object_table.h"
#include "p11/objects/tests/token_call_stages.h"
#include "p11/token_records/key_slot_records.h"
#include "qvp11/pkcs11_vendor.h"
#include "runtime/wiped_buffer.h"
#include "tests/support/byte_builders.h"
#include "tests/support/ipc_isolation.h"
#include "tests/support/token_stack.h"

namespace {

using keytest::Bytes;
using qvtest::Cat;
using qvtest::TokenStack;

// A one-byte true value, used as the private template's CKA_TOKEN and as the CKA_LOCAL expected on
// the reloaded key.
const Bytes kTrue = {1};
// Thirty-five bytes in all, 15 fixed bytes and 20 of 0x5A, well under the 117 bytes that a
// 128-byte modulus leaves after PKCS#1's 11 bytes of padding.
const Bytes kDigestInfo = Cat({{0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2B, 0x0E, 0x03, 0x02, 0x1A, 0x05, 0x00, 0x04,
                                0x14},
                               Bytes(20, 0x5A)});

// Each test gets its own token and daemon, and SetUp runs in this order: create the token, start
// the daemon, wait for the token in slot 0, open the module and log in, then build the object
// table.
class KeyPairOnTheRealStack : public qvtest::IsolatedTest {
 protected:
  const std::string kSOPin = "so-secret-2";
  const std::string kUserPin = TokenStack::kDefaultUserPin;

  void SetUp() override {
    // The token exists before Start, so the daemon serves it from the outset.
    stack_.CreateToken("pairs", "4711-user", kSOPin, {8, 1, 7, 2, 6, 3, 5, 4});
    ASSERT_TRUE(stack_.Start()) << stack_.Daemon().Output();
    ASSERT_TRUE(stack_.WaitForToken(TokenStack::kSlot0, true)) << stack_.Daemon().Output();
    module_ = std::make_unique<StackModule>();
    ASSERT_TRUE(module_->bStarted);
    ASSERT_EQ(CKR_OK, module_->InitialiseAndLogIn(kSOPin, kUserPin));
    // The table keeps the module's token and slot, so TearDown must destroy it before the module.
    table_ = std::make_unique<CTestObjectTable>(module_->token.get(), module_->slot.get());
  }

  void TearDown() override {
    table_.reset();
    module_.reset();
  }


  // Uses EXPECT rather than ASSERT because gtest's ASSERT macros need a void function.
  std::unique_ptr<CRSAKeyObj> TemplateKey(bool bPrivate, const std::vector<CK_ATTRIBUTE>& entries) {
    auto key = std::make_unique<CRSAKeyObj>(bPrivate);
    key->SetObjName(bPrivate ? "RSA PriKey" : "RSA PubKey");
    key->SetToken(module_->storage.get());
    EXPECT_TRUE(key->InitObject());
    EXPECT_EQ(CKR_OK, key->ModifyObject(entries.data(), entries.size()));
    return key;
  }

  // The key-slot index entries of one volume.
  Bytes IndexEntries(bool bPrivate) {
    // Yields an empty result when the volume does not mount, the index file cannot be read, or the
    // file is not KEY_SLOT_INDEX_SIZE bytes; otherwise one byte per KID, holding that key's object
    // file id.
    return module_->InBracket([&] {
      WipedBuffer index;
      if (module_->token->fs_MountStorage(bPrivate) != CKR_OK ||
          !module_->token->LoadFile2Buf(index, KEY_SLOT_INDEX_FILE_ID) || index.Size() != KEY_SLOT_INDEX_SIZE)
        return Bytes();
      return Bytes(index.begin() + KEY_SLOT_INDEX_ENTRIES, index.end());
    });
  }

  qvtest::TokenStack stack_;
  std::unique_ptr<StackModule> module_;
  std::unique_ptr<CTestObjectTable> table_;
};

TEST_F(KeyPairOnTheRealStack, TheTokensPairSignsOnTheTokenAndVerifiesWithItsPublicHalf) {
  const CK_ULONG ulBits = 1024;
  // CKA_MODULUS_BITS carries the raw host-order bytes of a CK_ULONG.
  const Bytes bits(reinterpret_cast<const uint8_t*>(&ulBits), reinterpret_cast<const uint8_t*>(&ulBits) + sizeof ulBits);
  auto publicKey = TemplateKey(false, {Entry(CKA_MODULUS_BITS, bits)});
  auto privateKey = TemplateKey(true, {Entry(CKA_TOKEN, kTrue)});
  CK_OBJECT_HANDLE hPublic = 0, hPrivate = 0;
  // Both templates move into GenerateRSAKeyPair; the new objects are reached afterwards only
  // through the handles that the table's Adder recorded.
  ASSERT_EQ(CKR_OK, module_->InBracket([&] {
    CTokenCallStages stages(module_->token.get());
    return GenerateRSAKeyPair(stages, module_->token.get(), std::move(publicKey), std::move(privateKey),
                              table_->Adder(), &hPublic, &hPrivate);
  }));
  auto* pPublic = dynamic_cast<CRSAKeyObj*>(table_->Find(hPublic));
  auto* pPrivate = dynamic_cast<CRSAKeyObj*>(table_->Find(hPrivate));
  ASSERT_NE(pPublic, nullptr);
  ASSERT_NE(pPrivate, nullptr);
  // Both halves share one KID, and each volume's index maps it to that half's object file.
  const uint8_t ucKID = pPublic->GetKID();
  EXPECT_EQ(pPrivate->GetKID(), ucKID);
  EXPECT_EQ(IndexEntries(false)[ucKID], pPublic->GetObjFileID());
  EXPECT_EQ(IndexEntries(true)[ucKID], pPrivate->GetObjFileID());

  const Bytes n = Value(*pPublic, CKA_MODULUS);
  const Bytes e = Value(*pPublic, CKA_PUBLIC_EXPONENT);
  // 1024 bits gives a 128-byte modulus.
  EXPECT_EQ(n.size(), 128u);
  EXPECT_EQ(Value(*pPrivate, CKA_MODULUS), n);
  Bytes signature(128);
  CK_ULONG ulLength = signature.size();
  ASSERT_TRUE(module_->InBracket([&] {
    // The && skips signing when the user PIN does not verify again; ulLength goes in as the buffer
    // size and comes back as the signature length.
    return module_->token->ReVerifyUPin() == CKR_OK &&
           pPrivate->Sign_Pad_PKCS(kDigestInfo.data(), kDigestInfo.size(), signature.data(), &ulLength);
  }));
  signature.resize(ulLength);
  // The signature is checked independently, from n and e alone, outside the token.
  EXPECT_TRUE(keytest::OracleVerifyPkcs1(n, e, signature, kDigestInfo));

  // Both halves count in the container named after the modulus.
  char name[CONTAINER_NAME_DERIVED_LEN];
  ASSERT_TRUE(ContainerNameOfModulus(n.data(), n.size(), name));
  // Listing the containers refreshes Containers() from the token; the count of 2 is the public and
  // the private half.
  ASSERT_EQ(CKR_OK, module_->InBracket([&] { return module_->token->ListContainers(nullptr, nullptr); }));
  const auto& containers = module_->token->Containers();
  ASSERT_EQ(containers.count(name), 1u);
  EXPECT_EQ(containers.at(name).ucRefs, 2);

  // Read back from its record and its key slot, the public key is the same.
  CRSAKeyObj loaded(false);
  loaded.SetToken(module_->storage.get());
  loaded.SetKID(ucKID);
  ASSERT_TRUE(loaded.InitObject());
  loaded.SetObjTokenAttr();
  loaded.SetObjPrivateAttr(false);
  ASSERT_EQ(CKR_OK, module_->InBracket([&] {
    const CK_RV rv = module_->token->fs_MountStorage(false);
    return rv == CKR_OK ? loaded.LoadObjFile(pPublic->GetObjFileID()) : rv;
  }));
  EXPECT_EQ(module_->InBracket([&] { return Value(loaded, CKA_MODULUS); }), n);
  EXPECT_EQ(Value(loaded, CKA_PUBLIC_EXPONENT), e);
  EXPECT_EQ(Value(loaded, CKA_LOCAL), kTrue);
  // The stored container name ends with its terminating NUL.
  EXPECT_EQ(Value(loaded, CKA_CONTAINER_NAME), Cat({qvtest::Text(name), {0}}));
}

}  // namespace
