// Secrets that leave the card: after C_DestroyObject of a private triple-DES
// key, a C_SetAttributeValue that rewrites a private data object's value and
// a C_InitToken over a token holding private objects, the virtual token's
// private data file, read raw from its image, holds no 8-byte run of the old
// secret, while the live private objects stay there. A destruction whose
// index file deletion lost its answer leaves the key's files to the next
// login of a fresh process, which collects them; a C_InitToken whose zeroing
// fails says so, and the next one zeroes. Each call's card writes (UPDATE
// BINARY) are counted by a fault that never strikes and printed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "p11/api/tests/module_fixture.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"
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

std::string Hex(const Bytes& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  for (const uint8_t b : bytes) {
    text += kDigits[b >> 4];
    text += kDigits[b & 15];
  }
  return text;
}

// A session of this process, logged in as the user with the default PIN.
bool OpenUserSession(CK_SESSION_HANDLE* phSession) {
  return C_OpenSession(qvtest::TokenStack::kSlot0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr,
                       phSession) == CKR_OK &&
         C_Login(*phSession, CKU_USER, reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(kDefaultPin)),
                 std::strlen(kDefaultPin)) == CKR_OK;
}

class DestroyedSecrets : public ModuleTest {
 protected:
  void SetUp() override {
    ModuleTest::SetUp();
    ASSERT_TRUE(StartWithInitialisedToken("secrets")) << stack_.Daemon().Output();
    Initialize();
    ASSERT_TRUE(OpenUserSession(&hSession_));
  }

  vtoken::TokenDirectory Tokens() { return vtoken::TokenDirectory(stack_.TokenDir()); }

  // The private data file as the card holds it.
  Bytes PrivateFile() {
    const vtoken::CardImage image = Tokens().read(kToken);
    const vtoken::ElementaryFile* pFile = image.find_file(vtoken::kFidPrivateData);
    return pFile != nullptr ? pFile->data : Bytes{};
  }

  CK_OBJECT_HANDLE CreateTripleDesKey(const Bytes& value, const std::string& label = "key") {
    const CK_OBJECT_CLASS keyClass = CKO_SECRET_KEY;
    const CK_KEY_TYPE keyType = CKK_DES3;
    CK_ATTRIBUTE entries[] = {Attribute(CKA_CLASS, &keyClass, sizeof keyClass),
                              Attribute(CKA_KEY_TYPE, &keyType, sizeof keyType), Attribute(CKA_TOKEN, &kTrue, 1),
                              Attribute(CKA_PRIVATE, &kTrue, 1), Attribute(CKA_VALUE, value.data(), value.size()),
                              Attribute(CKA_LABEL, label.data(), label.size())};
    CK_OBJECT_HANDLE hKey = CK_INVALID_HANDLE;
    EXPECT_EQ(C_CreateObject(hSession_, entries, 6, &hKey), CKR_OK);
    return hKey;
  }

  CK_OBJECT_HANDLE CreateData(const Bytes& value, const std::string& label = "data", bool bPrivate = true) {
    const CK_OBJECT_CLASS dataClass = CKO_DATA;
    const CK_BBOOL isPrivate = bPrivate ? CK_TRUE : CK_FALSE;
    CK_ATTRIBUTE entries[] = {Attribute(CKA_CLASS, &dataClass, sizeof dataClass), Attribute(CKA_TOKEN, &kTrue, 1),
                              Attribute(CKA_PRIVATE, &isPrivate, 1), Attribute(CKA_VALUE, value.data(), value.size()),
                              Attribute(CKA_LABEL, label.data(), label.size())};
    CK_OBJECT_HANDLE hData = CK_INVALID_HANDLE;
    EXPECT_EQ(C_CreateObject(hSession_, entries, 5, &hData), CKR_OK);
    return hData;
  }
  CK_OBJECT_HANDLE CreatePrivateData(const Bytes& value) { return CreateData(value); }

  void ArmFault(const std::string& text) {
    Tokens().update(kToken, [&](vtoken::CardImage& image) { image.faults.push_back(vtoken::parse_fault(text)); });
  }

  // Every object a fresh module process finds once logged in, as "LABEL
  // VALUE" lines (the value in hex, "!RV" when it does not read), sorted;
  // "FAILED" when the process cannot list them.
  std::vector<std::string> FreshListing() {
    const std::string path = dir_.File("listing");
    qvtest::ChildProcess fresh([&] {
      std::ofstream out(path);
      CK_SESSION_HANDLE hSession = CK_INVALID_HANDLE;
      std::vector<CK_OBJECT_HANDLE> found(64);
      CK_ULONG count = 0;
      if (C_Initialize(nullptr) != CKR_OK || !OpenUserSession(&hSession) ||
          C_FindObjectsInit(hSession, nullptr, 0) != CKR_OK ||
          C_FindObjects(hSession, found.data(), found.size(), &count) != CKR_OK || C_FindObjectsFinal(hSession) != CKR_OK)
        return 1;
      for (CK_ULONG i = 0; i < count; ++i) {
        char label[64];
        Bytes value(4096);
        CK_ATTRIBUTE entries[] = {Attribute(CKA_LABEL, label, sizeof label),
                                  Attribute(CKA_VALUE, value.data(), value.size())};
        const CK_RV rv = C_GetAttributeValue(hSession, found[i], entries, 2);
        value.resize(rv == CKR_OK ? entries[1].ulValueLen : 0);
        out << std::string(label, rv == CKR_OK ? entries[0].ulValueLen : 0) << ' '
            << (rv == CKR_OK ? Hex(value) : "!" + std::to_string(rv)) << '\n';
      }
      C_Finalize(nullptr);
      return 0;
    });
    if (fresh.Wait() != 0) return {"FAILED"};
    std::vector<std::string> listing;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) listing.push_back(line);
    std::sort(listing.begin(), listing.end());
    return listing;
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
  qvtest::TempDir dir_;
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

// The card runs the deletion of the key's index file (the directory's entry
// count, the second card write) and its answer is lost, to a USB error or to
// the token pulled out: the call cannot tell whether it landed, and it did.
// The key is no longer listed, so nothing can destroy it again; its value
// stays in part files that no index file lists. A fresh process's login
// deletes and zeroes them: no run of the key is left, and every other object
// reads back as it did before.
TEST_F(DestroyedSecrets, AKeyWhoseIndexDeletionLostItsAnswerLeavesNoRunOnceAFreshProcessLogsIn) {
  struct Case {
    const char* fault;
    CK_RV expected;
    bool bRemoves;
  };
  const Case cases[] = {{"error:status:5@D6#2", CKR_DEVICE_ERROR, false}, {"remove:status@D6#2", CKR_DEVICE_REMOVED, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    // Each round's objects are its own: they differ from the last round's.
    const uint32_t seed = c.bRemoves ? 0x70 : 0x60;
    const std::string round = std::to_string(seed);
    const Bytes key = Secret(24, seed);
    const CK_OBJECT_HANDLE hKey = CreateTripleDesKey(key, "destroyed-" + round);
    CreateTripleDesKey(Secret(24, seed + 1), "kept-key-" + round);
    CreateData(Secret(300, seed + 2), "kept-private-" + round);
    CreateData(Secret(200, seed + 3), "kept-public-" + round, false);
    std::vector<std::string> expected = FreshListing();
    ASSERT_EQ(RunFound(PrivateFile(), key), 0);
    const std::string destroyedLine = "destroyed-" + round + " " + Hex(key);
    ASSERT_EQ(std::count(expected.begin(), expected.end(), destroyedLine), 1) << "the key does not read back whole";
    expected.erase(std::find(expected.begin(), expected.end(), destroyedLine));

    ArmFault(c.fault);
    EXPECT_EQ(C_DestroyObject(hSession_, hKey), c.expected);
    C_Finalize(nullptr);
    bInitialized_ = false;
    if (c.bRemoves) {
      ASSERT_TRUE(stack_.WaitForToken(kSlot0, false));
      Tokens().insert(kToken);
      ASSERT_TRUE(stack_.WaitForToken(kSlot0, true));
    }
    Tokens().update(kToken, [](vtoken::CardImage& image) { image.faults.clear(); });
    ASSERT_NE(RunFound(PrivateFile(), key), -1) << "the key's value went with the call";

    Tokens().update(kToken, [](vtoken::CardImage& image) {
      image.faults.push_back(vtoken::parse_fault("busy:0@D6#" + std::to_string(kCountingTrigger)));
    });
    EXPECT_EQ(FreshListing(), expected) << "the key is listed, or another object changed";
    uint32_t writes = 0;
    Tokens().update(kToken, [&](vtoken::CardImage& image) {
      if (image.faults.size() == 1) writes = kCountingTrigger - image.faults[0].trigger_writes;
      image.faults.clear();
    });
    std::cout << "the fresh process's session and login after " << c.fault << " make " << writes << " card writes"
              << std::endl;
    EXPECT_EQ(RunFound(PrivateFile(), key), -1);
    EXPECT_EQ(FreshListing(), expected);

    Initialize();
    ASSERT_TRUE(OpenUserSession(&hSession_));
  }
}

// The private data file's zeroing inside C_InitToken meets a USB error at
// one of its card writes: the token is initialised all the same (the user
// logs in with the default PIN and stores a private object), the call
// answers CKR_DEVICE_ERROR, and the old value is still there in part. A
// second C_InitToken zeroes it all.
TEST_F(DestroyedSecrets, AnInitialisationWhoseZeroingFailsSaysSoAndTheNextOneLeavesNoRun) {
  const Bytes data = Secret(4000, 0x29);
  CreatePrivateData(data);
  ASSERT_EQ(RunFound(PrivateFile(), data), 0);
  ASSERT_EQ(C_CloseAllSessions(kSlot0), CKR_OK);
  CK_UTF8CHAR label[32];
  std::memcpy(label, PaddedLabel("again").data(), sizeof label);
  const auto initToken = [&] {
    return C_InitToken(kSlot0, reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(kSOPin.data())), kSOPin.size(),
                       label);
  };

  ArmFault("error:send:5@D6#20");
  EXPECT_EQ(initToken(), CKR_DEVICE_ERROR);
  Tokens().update(kToken, [](vtoken::CardImage& image) { image.faults.clear(); });
  EXPECT_NE(RunFound(PrivateFile(), data), -1) << "the fault did not hit the zeroing";
  ASSERT_TRUE(OpenUserSession(&hSession_));
  const Bytes again = Secret(100, 0x45);
  CreatePrivateData(again);
  EXPECT_EQ(RunFound(PrivateFile(), again), 0);
  ASSERT_EQ(C_CloseAllSessions(kSlot0), CKR_OK);

  EXPECT_EQ(initToken(), CKR_OK);
  const Bytes file = PrivateFile();
  EXPECT_EQ(RunFound(file, data), -1);
  EXPECT_EQ(RunFound(file, again), -1);
}

}  // namespace
