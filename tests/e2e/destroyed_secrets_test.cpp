// Secrets that leave the card: after C_DestroyObject of a private triple-DES
// key, a C_SetAttributeValue that rewrites a private data object's value and
// a C_InitToken over a token holding private objects, the virtual token's
// private data file, read raw from its image, holds no 8-byte run of the old
// secret, while the live private objects stay there. Each call's card writes
// (UPDATE BINARY) are counted by a fault that never strikes and printed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "p11/api/tests/module_fixture.h"
#include "vtoken/fault.h"
#include "vtoken/token_directory.h"

namespace {

using Bytes = std::vector<uint8_t>;

const char kToken[] = "first";  // ModuleTest's token
// What C_InitToken gives the user.
constexpr const char* kDefaultPin = qvtest::TokenStack::kDefaultUserPin;
// A trigger that never strikes: how far it got counts the writes.
constexpr uint32_t kCountingTrigger = 1000000;
constexpr size_t kRun = 8;

const CK_BBOOL kTrue = CK_TRUE;

// Bytes of which no 8-byte run turns up by chance in another secret's.
Bytes Secret(size_t size, uint32_t seed) {
  std::mt19937 generator(seed);
  Bytes bytes(size);
  for (uint8_t& b : bytes) b = static_cast<uint8_t>(generator() >> 24);
  return bytes;
}

CK_ATTRIBUTE Attribute(CK_ATTRIBUTE_TYPE type, const void* pValue, CK_ULONG ulLength) {
  return {type, const_cast<void*>(pValue), ulLength};
}

// The first 8-byte run of secret that file holds, as an offset into secret;
// -1 for none.
long RunFound(const Bytes& file, const Bytes& secret) {
  for (size_t i = 0; i + kRun <= secret.size(); ++i) {
    if (std::search(file.begin(), file.end(), secret.begin() + static_cast<long>(i),
                    secret.begin() + static_cast<long>(i + kRun)) != file.end())
      return static_cast<long>(i);
  }
  return -1;
}

class DestroyedSecrets : public ModuleTest {
 protected:
  void SetUp() override {
    ModuleTest::SetUp();
    ASSERT_TRUE(StartWithInitialisedToken("secrets")) << stack_.Daemon().Output();
    Initialize();
    ASSERT_EQ(C_OpenSession(kSlot0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &hSession_), CKR_OK);
    ASSERT_EQ(C_Login(hSession_, CKU_USER, reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(kDefaultPin)),
                      std::strlen(kDefaultPin)),
              CKR_OK);
  }

  vtoken::TokenDirectory Tokens() { return vtoken::TokenDirectory(stack_.TokenDir()); }

  // The private data file as the card holds it.
  Bytes PrivateFile() {
    const vtoken::CardImage image = Tokens().read(kToken);
    const vtoken::ElementaryFile* pFile = image.find_file(vtoken::kFidPrivateData);
    return pFile != nullptr ? pFile->data : Bytes{};
  }

  CK_OBJECT_HANDLE CreateTripleDesKey(const Bytes& value) {
    const CK_OBJECT_CLASS keyClass = CKO_SECRET_KEY;
    const CK_KEY_TYPE keyType = CKK_DES3;
    CK_ATTRIBUTE entries[] = {Attribute(CKA_CLASS, &keyClass, sizeof keyClass),
                              Attribute(CKA_KEY_TYPE, &keyType, sizeof keyType), Attribute(CKA_TOKEN, &kTrue, 1),
                              Attribute(CKA_PRIVATE, &kTrue, 1), Attribute(CKA_VALUE, value.data(), value.size())};
    CK_OBJECT_HANDLE hKey = CK_INVALID_HANDLE;
    EXPECT_EQ(C_CreateObject(hSession_, entries, 5, &hKey), CKR_OK);
    return hKey;
  }

  CK_OBJECT_HANDLE CreatePrivateData(const Bytes& value) {
    const CK_OBJECT_CLASS dataClass = CKO_DATA;
    CK_ATTRIBUTE entries[] = {Attribute(CKA_CLASS, &dataClass, sizeof dataClass), Attribute(CKA_TOKEN, &kTrue, 1),
                              Attribute(CKA_PRIVATE, &kTrue, 1), Attribute(CKA_VALUE, value.data(), value.size())};
    CK_OBJECT_HANDLE hData = CK_INVALID_HANDLE;
    EXPECT_EQ(C_CreateObject(hSession_, entries, 4, &hData), CKR_OK);
    return hData;
  }

  // Makes the call with the token counting its card writes, and prints them.
  CK_RV Counted(const std::string& what, const std::function<CK_RV()>& call) {
    Tokens().update(kToken, [](vtoken::CardImage& image) {
      image.faults.push_back(vtoken::parse_fault("busy:0@D6#" + std::to_string(kCountingTrigger)));
    });
    const CK_RV rv = call();
    uint32_t writes = 0;
    Tokens().update(kToken, [&](vtoken::CardImage& image) {
      if (image.faults.size() == 1) writes = kCountingTrigger - image.faults[0].trigger_writes;
      image.faults.clear();
    });
    std::cout << what << " makes " << writes << " card writes" << std::endl;
    return rv;
  }

  CK_SESSION_HANDLE hSession_ = CK_INVALID_HANDLE;
};

TEST_F(DestroyedSecrets, ADestroyedPrivateKeyLeavesNoRunOfItsValue) {
  const Bytes key = Secret(24, 0x31), kept = Secret(300, 0x52);
  const CK_OBJECT_HANDLE hKey = CreateTripleDesKey(key);
  CreatePrivateData(kept);
  ASSERT_EQ(RunFound(PrivateFile(), key), 0) << "the key's value is not where this test looks";

  EXPECT_EQ(Counted("C_DestroyObject of a private triple-DES key", [&] { return C_DestroyObject(hSession_, hKey); }),
            CKR_OK);
  const Bytes file = PrivateFile();
  EXPECT_EQ(RunFound(file, key), -1);
  EXPECT_TRUE(std::search(file.begin(), file.end(), kept.begin(), kept.end()) != file.end())
      << "a live object's value went too";
}

TEST_F(DestroyedSecrets, ARewrittenPrivateValueLeavesNoRunOfTheOldOne) {
  const Bytes old = Secret(400, 0x13), fresh = Secret(400, 0x97);
  const CK_OBJECT_HANDLE hData = CreatePrivateData(old);
  ASSERT_EQ(RunFound(PrivateFile(), old), 0);

  CK_ATTRIBUTE value = Attribute(CKA_VALUE, fresh.data(), fresh.size());
  EXPECT_EQ(Counted("C_SetAttributeValue of a private 400-byte CKA_VALUE",
                    [&] { return C_SetAttributeValue(hSession_, hData, &value, 1); }),
            CKR_OK);
  const Bytes file = PrivateFile();
  EXPECT_EQ(RunFound(file, old), -1);
  EXPECT_TRUE(std::search(file.begin(), file.end(), fresh.begin(), fresh.end()) != file.end());
}

TEST_F(DestroyedSecrets, InitialisingTheTokenLeavesNoRunOfItsPrivateObjects) {
  const Bytes key = Secret(24, 0x75), data = Secret(900, 0x08);
  CreateTripleDesKey(key);
  CreatePrivateData(data);
  ASSERT_EQ(RunFound(PrivateFile(), key), 0);
  ASSERT_EQ(RunFound(PrivateFile(), data), 0);
  ASSERT_EQ(C_CloseAllSessions(kSlot0), CKR_OK);

  CK_UTF8CHAR label[32];
  std::memcpy(label, PaddedLabel("again").data(), sizeof label);
  EXPECT_EQ(Counted("C_InitToken",
                    [&] {
                      return C_InitToken(kSlot0, reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(kSOPin.data())),
                                         kSOPin.size(), label);
                    }),
            CKR_OK);
  const Bytes file = PrivateFile();
  EXPECT_EQ(RunFound(file, key), -1);
  EXPECT_EQ(RunFound(file, data), -1);
  // The token stays usable: the user logs in with the default PIN and stores
  // a private object again.
  ASSERT_EQ(C_OpenSession(kSlot0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &hSession_), CKR_OK);
  ASSERT_EQ(C_Login(hSession_, CKU_USER, reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(kDefaultPin)),
                    std::strlen(kDefaultPin)),
            CKR_OK);
  const Bytes again = Secret(100, 0x44);
  CreatePrivateData(again);
  EXPECT_EQ(RunFound(PrivateFile(), again), 0);
}

}  // namespace
