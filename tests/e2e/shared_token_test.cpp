// Several processes on one token at once: this process keeps a logged-in
// session and signs through the module while pkcs11-tool and p11tool sign
// and write objects in processes of their own.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/client_programs.h"

namespace {

using qvtest::Has;

// Adds to TokenKeyTest only a class search, used first to find the signing key and later to poll
// for the object another process writes.
class SharedToken : public TokenKeyTest {
 protected:
  // The handles of the objects of a class that this session finds.
  std::vector<CK_OBJECT_HANDLE> Find(CK_SESSION_HANDLE session, CK_OBJECT_CLASS objectClass) {
    // The template matches on class alone, so every object of that class this session can see is
    // returned.
    CK_ATTRIBUTE filter[] = {{CKA_CLASS, &objectClass, sizeof objectClass}};
    // One C_FindObjects call returns at most 16 handles; a larger match is cut at 16.
    std::vector<CK_OBJECT_HANDLE> found(16);
    CK_ULONG count = 0;
    // EXPECT rather than ASSERT, because gtest's ASSERT macros need a function returning void;
    // after a failure the list may come back short or empty.
    EXPECT_EQ(C_FindObjectsInit(session, filter, 1), CKR_OK);
    EXPECT_EQ(C_FindObjects(session, found.data(), found.size(), &count), CKR_OK);
    EXPECT_EQ(C_FindObjectsFinal(session), CKR_OK);
    // Trimmed to the handles actually written, so a missing object gives an empty vector.
    found.resize(count);
    return found;
  }
};

TEST_F(SharedToken, ToolsAndThisProcessSignAndWriteAtOnceAndTheObjectsStayIntact) {
  Initialize();
  CK_SESSION_HANDLE session = 0;
  ASSERT_EQ(C_OpenSession(kSlot0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session), CKR_OK);
  // Logging in makes the private key visible to the search below; exactly one must exist, and
  // every round signs with it.
  ASSERT_EQ(C_Login(session, CKU_USER, reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(kPin.data())), kPin.size()),
            CKR_OK);
  const std::vector<CK_OBJECT_HANDLE> privateKeys = Find(session, CKO_PRIVATE_KEY);
  ASSERT_EQ(privateKeys.size(), 1u);

  const std::string message = dir_.File("message"), toolSignature = dir_.File("tool.sig"),
                    ourSignature = dir_.File("ours.sig"), data = dir_.File("data");
  const std::string text = "signed by several processes at once\n";
  qvtest::WriteFile(message, text);
  qvtest::WriteFile(data, "an object another process writes");

  // The three tool commands are started here and finished only after the signing loop, so their
  // work can overlap this process's rounds.
  qvtest::RunningCommand signing(qvtest::Pkcs11ToolCommand("--login --pin " + kPin +
                                                           " --sign --mechanism SHA1-RSA-PKCS --id 01 --input-file " +
                                                           message + " --output-file " + toolSignature));
  qvtest::RunningCommand testSigning(qvtest::P11ToolCommand(
      "--login --set-pin " + kPin + " --test-sign \"pkcs11:token=" + kTokenLabel + ";object=signer\""));
  qvtest::RunningCommand writing(qvtest::Pkcs11ToolCommand("--login --pin " + kPin + " --write-object " + data +
                                                           " --type data --label from-tool"));
  CK_MECHANISM mechanism = {CKM_SHA1_RSA_PKCS, nullptr, 0};
  // 128 bytes holds a signature from the 1024-bit RSA key that the listing below reports.
  std::string signature(128, '\0');
  for (int round = 0; round < 8; ++round) {
    // Reset each round, since C_Sign writes the signature's real length back into it.
    CK_ULONG length = signature.size();
    ASSERT_EQ(C_SignInit(session, &mechanism, privateKeys[0]), CKR_OK) << "round " << round;
    ASSERT_EQ(C_Sign(session, reinterpret_cast<CK_BYTE*>(const_cast<char*>(text.data())), text.size(),
                     reinterpret_cast<CK_BYTE*>(signature.data()), &length),
              CKR_OK)
        << "round " << round;
    ASSERT_EQ(length, 128u);
  }
  // A tool's output that mentions an exit status is taken as a failed run.
  const std::string signed_ = signing.Finish(), tested = testSigning.Finish(), written = writing.Finish();
  EXPECT_FALSE(Has(signed_, "exit status")) << signed_;
  EXPECT_TRUE(Has(tested, "Verifying against public key in the token... ok")) << tested;
  EXPECT_FALSE(Has(tested, "exit status")) << tested;
  EXPECT_FALSE(Has(written, "exit status")) << written;

  // The last round's signature is saved so openssl can check it beside the tool's.
  qvtest::WriteFile(ourSignature, signature);
  for (const std::string& file : {toolSignature, ourSignature}) {
    const std::string verified =
        qvtest::RunCommand("openssl dgst -sha1 -verify " + PublicKeyPem() + " -signature " + file + " " + message);
    EXPECT_TRUE(Has(verified, "Verified OK")) << file << ": " << verified;
  }

  // The data object reaches this process through the daemon's notifications.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The object appears only once the daemon has passed on the write, so the search is polled every
  // 50 ms for up to 30 s.
  while (Find(session, CKO_DATA).empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(Find(session, CKO_DATA).size(), 1u) << "the object the tool wrote did not reach this process";
  // The tools' work must leave exactly one key of each class, with no duplicates.
  EXPECT_EQ(Find(session, CKO_PUBLIC_KEY).size(), 1u);
  EXPECT_EQ(Find(session, CKO_PRIVATE_KEY).size(), 1u);

  // A fresh pkcs11-tool listing checks the same objects from a process of its own.
  const std::string listed = qvtest::RunCommand(qvtest::Pkcs11ToolCommand("--login --pin " + kPin + " --list-objects"));
  EXPECT_TRUE(Has(listed, "Public Key Object; RSA 1024 bits")) << listed;
  EXPECT_TRUE(Has(listed, "Private Key Object; RSA")) << listed;
  EXPECT_TRUE(Has(listed, "Data object")) << listed;
  EXPECT_TRUE(Has(listed, "label:          'from-tool'")) << listed;
}

}  // namespace
