// The built module as applications load it: pkcs11-tool (OpenSC) and p11tool
// (GnuTLS) against the real daemon, driver and a virtual token.
#include <gtest/gtest.h>

#include <stdio.h>

#include <cstring>
#include <string>

#include "p11/api/tests/module_fixture.h"
#include "p11/client/scoped_lock_slot_helper.h"
#include "tests/support/temp_dir.h"

namespace {

// Each helper starts a new tool process, so every call loads the module afresh and sees only what
// the token and daemon hold, not state left from an earlier call.
class Pkcs11Tools : public ModuleTest {
 protected:
  // `command -v` exits non-zero for a name not on PATH, and `&&` makes either missing tool fail
  // the check; the test then fails rather than being skipped.
  void SetUp() override {
    if (system("command -v pkcs11-tool >/dev/null && command -v p11tool >/dev/null") != 0)
      FAIL() << "pkcs11-tool or p11tool is missing (scripts/setup installs opensc and gnutls-bin)";
  }

  // The tool's output (standard output and error) for these arguments.
  static std::string Run(const std::string& tool, const std::string& arguments) {
    // The command starts with MODULE_PRELOAD as given. `2>&1` merges standard error into the pipe,
    // so the tool's error messages are searched along with its normal output.
    std::string command = std::string(MODULE_PRELOAD) + " " + tool + " " + arguments + " 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    // Returns a text naming the tool instead of an empty string, so failure messages that print
    // the output show why nothing ran.
    if (pipe == nullptr) return "(cannot run " + tool + ")";
    std::string output;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
    // pclose gives the wait status, not the exit code: a tool that exits with 1 shows here as 256.
    const int status = pclose(pipe);
    // The marker is appended only for a non-zero status, so tests can look for "exit status" to
    // detect a failed run.
    if (status != 0) output += "\n(exit status " + std::to_string(status) + ")";
    return output;
  }
  static std::string Pkcs11Tool(const std::string& arguments) {
    return Run("pkcs11-tool", std::string("--module ") + MODULE_PATH + " " + arguments);
  }
  static std::string P11Tool(const std::string& arguments) {
    return Run("p11tool", std::string("--provider ") + MODULE_PATH + " " + arguments);
  }
};

// An empty part always counts as found, because find("") returns 0.
bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST_F(Pkcs11Tools, PkcsToolShowsTheLibraryTheSlotsTheTokenAndItsMechanisms) {
  // ASSERT stops the test here if the stack did not start, and prints the daemon's output.
  ASSERT_TRUE(StartWithInitialisedToken("tools token")) << stack_.Daemon().Output();

  const std::string info = Pkcs11Tool("-I");
  EXPECT_TRUE(Has(info, "Cryptoki version 2.11")) << info;
  EXPECT_TRUE(Has(info, "Kestrix Technologies Co., Ltd.")) << info;
  EXPECT_TRUE(Has(info, "Tokenvale PKCS#11 Library (ver 1.21)")) << info;

  const std::string slots = Pkcs11Tool("-L");
  // pkcs11-tool prints each slot ID in hex beside the slot description. Slot 1 has no token, so
  // its listing shows "(empty)".
  EXPECT_TRUE(Has(slots, "Slot 0 (0x4b585156): KX 0")) << slots;
  EXPECT_TRUE(Has(slots, "token label        : tools token")) << slots;
  EXPECT_TRUE(Has(slots, "serial num         : 0102030405060708")) << slots;
  EXPECT_TRUE(Has(slots, "Slot 1 (0x4b585157): KX 1")) << slots;
  EXPECT_TRUE(Has(slots, "(empty)")) << slots;

  // Mechanism names are spelled as pkcs11-tool prints them, not as CKM_ constants.
  const std::string mechanisms = Pkcs11Tool("-M");
  EXPECT_TRUE(Has(mechanisms, "RSA-PKCS-KEY-PAIR-GEN")) << mechanisms;
  EXPECT_TRUE(Has(mechanisms, "SHA1-RSA-PKCS")) << mechanisms;
  EXPECT_TRUE(Has(mechanisms, "DES3-CBC")) << mechanisms;
}

TEST_F(Pkcs11Tools, P11ToolListsTheToken) {
  ASSERT_TRUE(StartWithInitialisedToken("tools token")) << stack_.Daemon().Output();
  const std::string tokens = P11Tool("--list-tokens");
  EXPECT_TRUE(Has(tokens, "Label: tools token")) << tokens;
  EXPECT_TRUE(Has(tokens, "Serial: 0102030405060708")) << tokens;
  // Only checks that a manufacturer line is present, not its value.
  EXPECT_TRUE(Has(tokens, "Manufacturer: ")) << tokens;
}

// What pkcs11-tool shows follows a label and a PIN state written by another
// module process.
TEST_F(Pkcs11Tools, TheToolsSeeWhatAnotherProcessChanged) {
  ASSERT_TRUE(StartWithInitialisedToken("before")) << stack_.Daemon().Output();
  const std::string before = Pkcs11Tool("-L");
  ASSERT_TRUE(Has(before, "token label        : before")) << before;
  // This gives the baseline: before the other process runs, the token reports no failed user
  // login.
  EXPECT_FALSE(Has(before, "user PIN count low")) << before;

  // The lambda returns 0 only if the label was written and the wrong PIN was refused with
  // CKR_PIN_INCORRECT. It returns 1 if locking or writing the label fails, and 2 if verification
  // answers anything else.
  ASSERT_EQ(InOtherProcess([](CTestSlot& slot, CCryptToken& token) {
              CK_UTF8CHAR label[32];
              // Copies a full 32 bytes, so PaddedLabel must return at least 32 bytes.
              std::memcpy(label, PaddedLabel("after").data(), sizeof label);
              const std::string wrong = "00000000";
              CScopedLockSlotHelper transaction(&slot);
              if (token.LockToken() != CKR_OK || token.SetTokenLabel(label) != CKR_OK) return 1;
              const CK_RV rv = token.cmd_VerifyUPin(reinterpret_cast<const uint8_t*>(wrong.data()), wrong.size());
              token.UnlockToken();
              return rv == CKR_PIN_INCORRECT ? 0 : 2;
            }),
            0);
  // A new pkcs11-tool process reads the label and PIN flags from the token, so it shows what the
  // other process wrote.
  const std::string after = Pkcs11Tool("-L");
  EXPECT_TRUE(Has(after, "token label        : after")) << after;
  EXPECT_TRUE(Has(after, "user PIN count low")) << after;
}

// pkcs11-tool initialises a factory-fresh token (whose SO PIN it proves),
// the security officer sets the user PIN, both change their own PINs, and
// the token hands out random bytes; each step is checked by a login of the
// next, and the token's flags by a listing.
TEST_F(Pkcs11Tools, PkcsToolInitialisesTheTokenSetsAndChangesPinsAndDrawsRandomBytes) {
  // StartWithToken, unlike StartWithInitialisedToken, leaves the token uninitialised, so
  // --init-token must prove the factory SO PIN.
  ASSERT_TRUE(StartWithToken()) << stack_.Daemon().Output();
  const std::string slot = "--slot " + std::to_string(kSlot0) + " ";
  const std::string so = kSOPin, so2 = "so-pin-2", user = "user-pin-1", user2 = "user-pin-2";

  const std::string init = Pkcs11Tool(slot + "--init-token --label e2e --so-pin " + so);
  EXPECT_TRUE(Has(init, "Token successfully initialized")) << init;
  const std::string listed = Pkcs11Tool("-L");
  EXPECT_TRUE(Has(listed, "token label        : e2e")) << listed;
  EXPECT_TRUE(Has(listed, "SO PIN to be changed")) << listed;
  // The user PIN is only set by the --init-pin step below.
  EXPECT_FALSE(Has(listed, "PIN initialized")) << "the user PIN waits for --init-pin: " << listed;

  const std::string initPin =
      Pkcs11Tool(slot + "--login --login-type so --so-pin " + so + " --init-pin --new-pin " + user);
  EXPECT_TRUE(Has(initPin, "User PIN successfully initialized")) << initPin;
  const std::string changeUser = Pkcs11Tool(slot + "--login --pin " + user + " --change-pin --new-pin " + user2);
  EXPECT_TRUE(Has(changeUser, "PIN successfully changed")) << changeUser;
  const std::string changeSO =
      Pkcs11Tool(slot + "--login --login-type so --so-pin " + so + " --change-pin --new-pin " + so2);
  EXPECT_TRUE(Has(changeSO, "PIN successfully changed")) << changeSO;

  // The user's first PIN must now be refused, which shows the change reached the token.
  const std::string oldUser = Pkcs11Tool(slot + "--login --pin " + user + " --generate-random 8");
  EXPECT_TRUE(Has(oldUser, "CKR_PIN_INCORRECT")) << oldUser;
  qvtest::TempDir dir;
  const std::string out = dir.File("random");
  const std::string random =
      Pkcs11Tool(slot + "--login --pin " + user2 + " --generate-random 100 --output-file " + out);
  EXPECT_FALSE(Has(random, "error")) << random;
  // Checks the output file as well as the message, so the module really returned all 100 bytes.
  EXPECT_EQ(qvtest::ReadFile(out).size(), 100u) << random;
  // Changing the SO PIN back to kSOPin leaves the token with its starting SO PIN.
  const std::string back =
      Pkcs11Tool(slot + "--login --login-type so --so-pin " + so2 + " --change-pin --new-pin " + so);
  EXPECT_TRUE(Has(back, "PIN successfully changed")) << back;
  const std::string after = Pkcs11Tool("-L");
  // Both PINs have now been changed by their owners, so no PIN should still be flagged to be
  // changed.
  EXPECT_FALSE(Has(after, "PIN to be changed")) << after;
  EXPECT_TRUE(Has(after, "PIN initialized")) << after;
}

// pkcs11-tool hashes a file through the module as OpenSSL does, in one
// digest of each mechanism.
TEST_F(Pkcs11Tools, PkcsToolHashesAsOpenSSLDoes) {
  ASSERT_TRUE(StartWithInitialisedToken("hashing")) << stack_.Daemon().Output();
  qvtest::TempDir dir;
  const std::string input = dir.File("input");
  std::string text;
  for (int i = 0; i < 700; ++i) text += "line " + std::to_string(i) + " of the input\n";
  qvtest::WriteFile(input, text);
  // Each pair is a mechanism name as pkcs11-tool accepts it and the matching `openssl dgst`
  // option.
  for (const auto& [mechanism, openssl] : {std::pair<std::string, std::string>{"SHA-1", "-sha1"}, {"MD5", "-md5"}}) {
    SCOPED_TRACE(mechanism);
    const std::string ours = dir.File("ours-" + mechanism), theirs = dir.File("theirs-" + mechanism);
    const std::string hashed = Pkcs11Tool("--slot " + std::to_string(kSlot0) + " --hash -m " + mechanism +
                                          " --input-file " + input + " --output-file " + ours);
    // `-binary` writes the raw digest, so its bytes compare directly with pkcs11-tool's output
    // file.
    ASSERT_EQ(system(("openssl dgst " + openssl + " -binary -out " + theirs + " " + input).c_str()), 0);
    const std::string expected = qvtest::ReadFile(theirs);
    // Prevents a pass where both reads come back empty.
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(qvtest::ReadFile(ours), expected) << hashed;
  }
}

}  // namespace
