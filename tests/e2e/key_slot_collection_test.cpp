// Private keys left in the virtual token's key slots by calls that failed:
// a private RSA key destroyed while the key write that overwrites its slot
// fails (at the send, at the status, the token pulled) or while the write of
// its key-slot index entry loses its answer, and an on-token key-pair
// generation that fails after the token made the key (the generation's own
// answer lost, a card write failing or the token pulled at one). Where the
// token stayed, the calling process overwrites the key at once; in any case
// a fresh process's login does. After it no key slot of the image holds a
// whole key (its private half that of its public half) that no private key
// the process lists names, and every listed private key signs as its public
// half verifies (OpenSSL the judge). A clean destruction and generation
// still work, their card writes printed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "p11/objects/tests/test_key_material.h"
#include "tests/e2e/private_secrets_fixture.h"
#include "tests/support/child_process.h"
#include "vtoken/image_codec.h"

namespace {

using qvtest::Attribute;
using qvtest::Bytes;

const CK_BBOOL kTrue = CK_TRUE;
const std::string kSignedText = "signed by a named key";
const Bytes kSigned(kSignedText.begin(), kSignedText.end());

CK_RV GeneratePair(CK_SESSION_HANDLE hSession, const std::string& label) {
  static const CK_ULONG kBits = 1024;
  CK_MECHANISM mechanism = {CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
  CK_ATTRIBUTE publicEntries[] = {Attribute(CKA_TOKEN, &kTrue, 1), Attribute(CKA_MODULUS_BITS, &kBits, sizeof kBits),
                                  Attribute(CKA_LABEL, label.data(), label.size())};
  CK_ATTRIBUTE privateEntries[] = {Attribute(CKA_TOKEN, &kTrue, 1), Attribute(CKA_PRIVATE, &kTrue, 1),
                                   Attribute(CKA_LABEL, label.data(), label.size())};
  CK_OBJECT_HANDLE hPublic = CK_INVALID_HANDLE, hPrivate = CK_INVALID_HANDLE;
  return C_GenerateKeyPair(hSession, &mechanism, publicEntries, 3, privateEntries, 3, &hPublic, &hPrivate);
}

// The objects of one class the session finds, with that label when given.
std::vector<CK_OBJECT_HANDLE> FindKeys(CK_SESSION_HANDLE hSession, CK_OBJECT_CLASS keyClass,
                                       const std::string& label = "") {
  CK_ATTRIBUTE search[] = {Attribute(CKA_CLASS, &keyClass, sizeof keyClass),
                           Attribute(CKA_LABEL, label.data(), label.size())};
  std::vector<CK_OBJECT_HANDLE> found(16);
  CK_ULONG count = 0;
  if (C_FindObjectsInit(hSession, search, label.empty() ? 1 : 2) != CKR_OK) return {};
  C_FindObjects(hSession, found.data(), found.size(), &count);
  C_FindObjectsFinal(hSession);
  found.resize(count);
  return found;
}

Bytes Value(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_TYPE type) {
  Bytes value(512);
  CK_ATTRIBUTE entry = Attribute(type, value.data(), value.size());
  value.resize(C_GetAttributeValue(hSession, hObject, &entry, 1) == CKR_OK ? entry.ulValueLen : 0);
  return value;
}

// Each private key of the session, its modulus, and whether it signs as
// its public half verifies.
struct NamedKey {
  Bytes modulus;
  bool bSigns;
};
std::vector<NamedKey> PrivateKeys(CK_SESSION_HANDLE hSession, bool bSign) {
  std::vector<NamedKey> keys;
  for (const CK_OBJECT_HANDLE hKey : FindKeys(hSession, CKO_PRIVATE_KEY)) {
    NamedKey key = {Value(hSession, hKey, CKA_MODULUS), false};
    if (bSign) {
      CK_MECHANISM mechanism = {CKM_RSA_PKCS, nullptr, 0};
      Bytes signature(256);
      CK_ULONG ulLength = signature.size();
      key.bSigns = C_SignInit(hSession, &mechanism, hKey) == CKR_OK &&
                   C_Sign(hSession, const_cast<uint8_t*>(kSigned.data()), kSigned.size(), signature.data(),
                          &ulLength) == CKR_OK &&
                   keytest::OracleVerifyPkcs1(key.modulus, Value(hSession, hKey, CKA_PUBLIC_EXPONENT),
                                              Bytes(signature.begin(), signature.begin() + ulLength), kSigned);
    }
    keys.push_back(key);
  }
  return keys;
}

class KeySlotCollection : public qvtest::PrivateSecretsTest {
 protected:
  // The token as C_InitToken leaves it with one key pair made on it: the
  // image every case starts from.
  void SetUp() override {
    PrivateSecretsTest::SetUp();
    LogIn();
    ASSERT_EQ(GeneratePair(hSession_, "kept"), CKR_OK);
    Finish();
    baseline_ = vtoken::copy_image(Tokens().read(kToken));
  }

  // Back to the baseline: the token out, its image restored, back in.
  void Restore() {
    ASSERT_TRUE(stack_.Reinsert(kToken, [&](vtoken::TokenDirectory& tokens) { tokens.put_card(kToken, baseline_); }));
  }
  // Puts a token a fault took out back in, and drops what is left armed.
  void PutBack() {
    vtoken::TokenDirectory tokens = Tokens();
    if (!tokens.list().at(0).inserted) {
      ASSERT_TRUE(stack_.WaitForToken(kSlot0, false));
      tokens.insert(kToken);
      ASSERT_TRUE(stack_.WaitForToken(kSlot0, true));
    }
    tokens.update(kToken, [](vtoken::CardImage& image) { image.faults.clear(); });
  }

  // What a fresh process finds once logged in, its login having collected
  // the key slots; empty with bFailed set when it cannot say.
  std::vector<NamedKey> FreshPrivateKeys(bool* pbFailed) {
    const std::string path = dir_.File("keys");
    qvtest::ChildProcess fresh([&] {
      std::ofstream out(path);
      CK_SESSION_HANDLE hSession = CK_INVALID_HANDLE;
      if (C_Initialize(nullptr) != CKR_OK || !qvtest::OpenUserSession(&hSession)) return 1;
      for (const NamedKey& key : PrivateKeys(hSession, true))
        out << qvtest::Hex(key.modulus) << ' ' << key.bSigns << '\n';
      C_Finalize(nullptr);
      return 0;
    });
    *pbFailed = fresh.Wait() != 0;
    std::vector<NamedKey> keys;
    std::ifstream in(path);
    std::string hex;
    bool bSigns = false;
    while (in >> hex >> bSigns) {
      Bytes modulus;
      for (size_t i = 0; i + 1 < hex.size(); i += 2)
        modulus.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
      keys.push_back({modulus, bSigns});
    }
    return keys;
  }

  // The key slots of the image (numbered from 0) whose private half is that
  // of their public half while no key of these names their modulus.
  std::vector<int> UnnamedWholeKeys(const std::vector<NamedKey>& named) {
    std::vector<int> unnamed;
    const vtoken::CardImage image = Tokens().read(kToken);
    for (size_t k = 0; k < image.keys.size(); ++k) {
      const vtoken::KeySlot& slot = image.keys[k];
      const Bytes d(slot.private_exponent.Data(), slot.private_exponent.Data() + slot.private_exponent.Size());
      if (!keytest::IsKeyPair(slot.modulus, slot.public_exponent, d)) continue;
      if (std::none_of(named.begin(), named.end(), [&](const NamedKey& key) { return key.modulus == slot.modulus; }))
        unnamed.push_back(static_cast<int>(k));
    }
    return unnamed;
  }

  vtoken::CardImage baseline_;
};

// Each row: the call, the faults armed right before it, and what is known
// when it returns.
struct FailedCall {
  const char* what;
  bool bDestroy;  // the destruction of a private key made just before, else a generation
  std::vector<std::string> faults;
  bool bRemoves;
  CK_RV expected;  // the call's answer; CKR_GENERAL_ERROR: any failure
  bool bAtOnce;    // the calling process overwrote the key before it returned
};

const FailedCall kFailedCalls[] = {
    {"a destruction whose overwrite fails at the send", true, {"error:send:5@F4#1"}, false, CKR_OK, true},
    {"a destruction whose overwrite loses its answer", true, {"error:status:5@F4#1"}, false, CKR_OK, true},
    {"a destruction whose overwrite fails twice", true, {"error:send:5@F4#1", "error:send:5@F4#2"}, false,
     CKR_DEVICE_ERROR, false},
    {"a destruction with the token pulled at its overwrite", true, {"remove:send@F4#1"}, true, CKR_DEVICE_REMOVED,
     false},
    {"a destruction with the token pulled after its overwrite", true, {"remove:status@F4#1"}, true,
     CKR_DEVICE_REMOVED, false},
    {"a destruction whose index entry's write loses its answer", true, {"error:status:5@D6#1"}, false, CKR_OK, true},
    {"a destruction with the token pulled after its index entry's write", true, {"remove:status@D6#1"}, true,
     CKR_DEVICE_REMOVED, false},
    // The driver waits for the card to finish the generation before it
    // sends the overwrite.
    {"a generation whose answer is lost", false, {"error:status:5@46#1"}, false, CKR_GENERAL_ERROR, true},
    {"a generation whose answer is lost and whose overwrite fails twice", false,
     {"error:status:5@46#1", "error:send:5@F4#1", "error:send:5@F4#2"}, false, CKR_GENERAL_ERROR, false},
    {"a generation with the token pulled after it", false, {"remove:status@46#1"}, true, CKR_DEVICE_REMOVED, false},
    {"a generation whose first card write after the key fails at the send", false, {"error:send:5@D6#3"}, false,
     CKR_GENERAL_ERROR, true},
    {"a generation whose first card write after the key loses its answer", false, {"error:status:5@D6#3"}, false,
     CKR_GENERAL_ERROR, true},
    {"a generation with the token pulled at a card write after the key", false, {"remove:send@D6#5"}, true,
     CKR_DEVICE_REMOVED, false},
    {"a generation whose private key's record fails", false, {"error:send:5@D6#7"}, false, CKR_GENERAL_ERROR, true},
};

TEST_F(KeySlotCollection, NoPrivateKeyStaysInASlotWithoutItsObject) {
  for (const FailedCall& c : kFailedCalls) {
    SCOPED_TRACE(c.what);
    ASSERT_NO_FATAL_FAILURE(Restore());
    LogIn();
    CK_OBJECT_HANDLE hDoomed = CK_INVALID_HANDLE;
    if (c.bDestroy) {
      ASSERT_EQ(GeneratePair(hSession_, "doomed"), CKR_OK);
      const std::vector<CK_OBJECT_HANDLE> found = FindKeys(hSession_, CKO_PRIVATE_KEY, "doomed");
      ASSERT_EQ(found.size(), 1u);
      hDoomed = found[0];
    }
    for (const std::string& fault : c.faults) ArmFault(fault);
    const CK_RV rv = c.bDestroy ? C_DestroyObject(hSession_, hDoomed) : GeneratePair(hSession_, "made");
    EXPECT_TRUE(Tokens().read(kToken).faults.empty()) << "a fault did not strike";
    if (c.expected == CKR_GENERAL_ERROR)
      EXPECT_NE(rv, CKR_OK);
    else
      EXPECT_EQ(rv, c.expected);
    if (c.bAtOnce) {
      EXPECT_EQ(UnnamedWholeKeys(PrivateKeys(hSession_, false)), std::vector<int>{}) << "before the call returned";
    }
    Finish();
    ASSERT_NO_FATAL_FAILURE(PutBack());

    bool bFailed = false;
    const uint32_t writes = CardWritesOf([&] {
      const std::vector<NamedKey> named = FreshPrivateKeys(&bFailed);
      ASSERT_FALSE(bFailed);
      EXPECT_EQ(UnnamedWholeKeys(named), std::vector<int>{}) << "after a fresh login";
      EXPECT_TRUE(std::all_of(named.begin(), named.end(), [](const NamedKey& key) { return key.bSigns; }))
          << "a listed private key signs with another secret";
      EXPECT_GE(named.size(), 1u) << "the kept key is gone";
    });
    std::cout << "the fresh login after " << c.what << " makes " << writes << " card writes" << std::endl;
  }
}

TEST_F(KeySlotCollection, ACleanGenerationAndDestructionStillWork) {
  LogIn();
  EXPECT_EQ(Counted("C_GenerateKeyPair RSA-1024 on the token", [&] { return GeneratePair(hSession_, "clean"); }),
            CKR_OK);
  const std::vector<CK_OBJECT_HANDLE> privateKeys = FindKeys(hSession_, CKO_PRIVATE_KEY, "clean");
  const std::vector<CK_OBJECT_HANDLE> publicKeys = FindKeys(hSession_, CKO_PUBLIC_KEY, "clean");
  ASSERT_EQ(privateKeys.size(), 1u);
  ASSERT_EQ(publicKeys.size(), 1u);
  const std::vector<NamedKey> before = PrivateKeys(hSession_, true);
  ASSERT_EQ(before.size(), 2u);
  EXPECT_TRUE(before[0].bSigns && before[1].bSigns);
  EXPECT_EQ(Counted("C_DestroyObject of a private key in a key slot",
                    [&] { return C_DestroyObject(hSession_, privateKeys[0]); }),
            CKR_OK);
  EXPECT_EQ(C_DestroyObject(hSession_, publicKeys[0]), CKR_OK);
  EXPECT_EQ(UnnamedWholeKeys(PrivateKeys(hSession_, false)), std::vector<int>{});
  Finish();
  bool bFailed = false;
  const uint32_t writes = CardWritesOf([&] {
    const std::vector<NamedKey> named = FreshPrivateKeys(&bFailed);
    EXPECT_EQ(named.size(), 1u);
  });
  ASSERT_FALSE(bFailed);
  EXPECT_EQ(writes, 0u) << "a login with nothing to clear writes nothing";
}

}  // namespace
