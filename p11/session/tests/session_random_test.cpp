// Random numbers of a session from the token, over the daemon played by the
// test.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "daemon_protocol/ipc_codes.h"
#include "p11/session/tests/session_slot_fixture.h"

namespace {

using SessionRandom = SessionOnASlot;

// The daemon's answer: n bytes of a pattern, or n + skew bytes.
ScriptedTokenDaemon::Handler Serve(int skew = 0) {
  // Takes the requested count from the payload's first 4 bytes in host order and answers n + skew
  // bytes, where byte i is i * 7 + 1 cut to 8 bits; for example, byte 2 is 15.
  return [skew](const std::vector<uint8_t>& payload) {
    uint32_t n = 0;
    std::memcpy(&n, payload.data(), sizeof n);
    std::vector<uint8_t> bytes(n + skew);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7 + 1);
    return ScriptedTokenDaemon::Answer{CMDR_OK, bytes};
  };
}

TEST_F(SessionRandom, TheBytesComeFromTheTokenAndOnlyWhenAnyAreAskedFor) {
  CP11Session* session = OpenSession();
  CCryptToken* token = slot_->GetTokenPtr();
  daemon_->On(CMD_GEN_RANDOM, Serve());
  CScopedLockSlotHelper transaction(slot_);
  // Both 1 and 20000 bytes arrive in exactly one request, so a large request is not split.
  for (const CK_ULONG length : {CK_ULONG{1}, CK_ULONG{20000}}) {
    daemon_->ForgetRequests();
    // A trailing 0xEE sentinel shows that nothing is written past length.
    std::vector<CK_BYTE> out(length + 1, 0xEE);
    ASSERT_EQ(session->GenerateRandom(token, out.data(), length), CKR_OK);
    ASSERT_EQ(daemon_->RequestsWithCode(CMD_GEN_RANDOM).size(), 1u);
    EXPECT_EQ(out[length - 1], static_cast<CK_BYTE>((length - 1) * 7 + 1));
    EXPECT_EQ(out[length], 0xEE) << "nothing written past the length";
    EXPECT_EQ(session->ActiveOperations(), 0u);
  }
  daemon_->ForgetRequests();
  // Zero bytes with a null buffer succeed and a null buffer for 4 bytes is refused; neither sends
  // a request.
  EXPECT_EQ(session->GenerateRandom(token, nullptr, 0), CKR_OK);
  EXPECT_EQ(session->GenerateRandom(token, nullptr, 4), CKR_ARGUMENTS_BAD);
  EXPECT_TRUE(daemon_->RequestsWithCode(CMD_GEN_RANDOM).empty()) << "no bytes, no request";

  CK_BYTE out[16];
  EXPECT_EQ(session->GenerateRandom(nullptr, out, sizeof out), CKR_GENERAL_ERROR) << "a slot without a token object";
  // A reply of 15 or 17 bytes for 16 requested fails and leaves no operation running.
  for (const int skew : {-1, 1}) {
    daemon_->On(CMD_GEN_RANDOM, Serve(skew));
    EXPECT_EQ(session->GenerateRandom(token, out, sizeof out), CKR_FUNCTION_FAILED) << "a reply of another length";
    EXPECT_EQ(session->ActiveOperations(), 0u);
  }
}

}  // namespace
