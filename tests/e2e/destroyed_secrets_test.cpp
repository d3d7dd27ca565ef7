// Secrets that leave the card: after C_DestroyObject of a private triple-DES
// key, a C_SetAttributeValue that rewrites a private data object's value and
// a C_InitToken over a token holding private objects, the virtual token's
// private data file, read raw from its image, holds no 8-byte run of the old
// secret, while the live private objects stay there. A destruction whose
// index file deletion lost its answer leaves the key's files to the next
// login of a fresh process, which collects them; a C_InitToken whose zeroing
// fails says so and leaves no user PIN that opens the rest, and the next one
// zeroes. Each call's card writes (UPDATE
// BINARY) are counted by a fault that never strikes and printed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "tests/e2e/private_secrets_fixture.h"

namespace {

using qvtest::Bytes;
using qvtest::Hex;
using qvtest::RunFound;
using qvtest::Secret;

class DestroyedSecrets : public qvtest::PrivateSecretsTest {
 protected:
  void SetUp() override {
    PrivateSecretsTest::SetUp();
    LogIn();
  }
};

TEST_F(DestroyedSecrets, ADestroyedPrivateKeyLeavesNoRunOfItsValue) {
  const Bytes key = Secret(24, 0x31), kept = Secret(300, 0x52);
  const CK_OBJECT_HANDLE hKey = CreateTripleDesKey(key);
  CreateData(kept);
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
  const CK_OBJECT_HANDLE hData = CreateData(old);
  ASSERT_EQ(RunFound(PrivateFile(), old), 0);

  CK_ATTRIBUTE value = qvtest::Attribute(CKA_VALUE, fresh.data(), fresh.size());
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
  CreateData(data);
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
  ASSERT_TRUE(qvtest::OpenUserSession(&hSession_));
  const Bytes again = Secret(100, 0x44);
  CreateData(again);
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
    CreateTripleDesKey(key, "destroyed-" + round);
    CreateTripleDesKey(Secret(24, seed + 1), "kept-key-" + round);
    CreateData(Secret(300, seed + 2), "kept-private-" + round);
    CreateData(Secret(200, seed + 3), "kept-public-" + round, false);
    // The fresh process is forked while this one's module, and its threads,
    // are finalised.
    Finish();
    std::vector<std::string> expected = FreshListing();
    LogIn();
    ASSERT_EQ(RunFound(PrivateFile(), key), 0);
    const std::string destroyedLine = "destroyed-" + round + " " + Hex(key);
    ASSERT_EQ(std::count(expected.begin(), expected.end(), destroyedLine), 1) << "the key does not read back whole";
    expected.erase(std::find(expected.begin(), expected.end(), destroyedLine));

    ArmFault(c.fault);
    EXPECT_EQ(C_DestroyObject(hSession_, Find("destroyed-" + round)), c.expected);
    Finish();
    if (c.bRemoves) {
      ASSERT_TRUE(stack_.WaitForToken(kSlot0, false));
      Tokens().insert(kToken);
      ASSERT_TRUE(stack_.WaitForToken(kSlot0, true));
    }
    Tokens().update(kToken, [](vtoken::CardImage& image) { image.faults.clear(); });
    ASSERT_NE(RunFound(PrivateFile(), key), -1) << "the key's value went with the call";

    const uint32_t writes = CardWritesOf(
        [&] { EXPECT_EQ(FreshListing(), expected) << "the key is listed, or another object changed"; });
    std::cout << "the fresh process's session and login after " << c.fault << " make " << writes << " card writes"
              << std::endl;
    EXPECT_EQ(RunFound(PrivateFile(), key), -1);
    EXPECT_EQ(FreshListing(), expected);

    LogIn();
  }
}

// The private data file's zeroing inside C_InitToken meets a USB error at
// one of its card writes: the call answers CKR_DEVICE_ERROR, the old value
// is still there in part, and no user PIN opens it: the default PIN is
// refused (the user PIN is a one-time PIN nobody knows) and the token says
// that no user PIN is set. A second C_InitToken zeroes it all, and the
// default PIN logs in.
TEST_F(DestroyedSecrets, AnInitialisationWhoseZeroingFailsOpensNothingAndTheNextOneLeavesNoRun) {
  const Bytes data = Secret(4000, 0x29);
  CreateData(data);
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
  CK_TOKEN_INFO info{};
  ASSERT_EQ(C_GetTokenInfo(kSlot0, &info), CKR_OK);
  EXPECT_EQ(info.flags & CKF_USER_PIN_INITIALIZED, 0u) << "a user PIN said to be set";
  CK_SESSION_HANDLE hSession = CK_INVALID_HANDLE;
  ASSERT_EQ(C_OpenSession(kSlot0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &hSession), CKR_OK);
  const std::string defaultPin = qvtest::TokenStack::kDefaultUserPin;
  EXPECT_EQ(C_Login(hSession, CKU_USER, reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(defaultPin.data())),
                    defaultPin.size()),
            CKR_PIN_INCORRECT)
      << "the default user PIN opens what the zeroing left";
  ASSERT_EQ(C_CloseAllSessions(kSlot0), CKR_OK);

  EXPECT_EQ(initToken(), CKR_OK);
  EXPECT_EQ(RunFound(PrivateFile(), data), -1);
  ASSERT_TRUE(qvtest::OpenUserSession(&hSession_)) << "the default user PIN after a whole initialisation";
  const Bytes again = Secret(100, 0x45);
  CreateData(again);
  EXPECT_EQ(RunFound(PrivateFile(), again), 0);
}

}  // namespace
