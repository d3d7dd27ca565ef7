// Initialising the token's private area through a slot, against the daemon
// played by the test: the request byte for byte, the records refused before
// anything is sent, and what the slot drops and reads again afterwards.
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "daemon_protocol/ipc_codes.h"
#include "daemon_protocol/ipc_packet.h"
#include "daemon_protocol/slot_requests.h"
#include "p11/session/tests/session_slot_fixture.h"
#include "p11/session/token_id_date.h"
#include "qvp11/init_token_pri_param.h"
#include "tests/support/byte_builders.h"

namespace {

using qvtest::Cat;
using qvtest::Text;
using qvtest::U32;
using qvtest::U8;
using qvtest::Zeros;

// Gives the bytes of a string as the uint8_t pointer the parameter record takes; it stays valid
// only while that string lives, which is why the PINs and name are fixture members.
const uint8_t* P(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

class PrivateArea : public SessionOnASlot {
 protected:
  const std::string kSOPin = "87654321", kUserPin = "12345678", kName = "fresh";

  // A valid record that the refusal cases each change in one field; its PIN lengths of 8 match the
  // 8-character PINs above.
  INIT_TOKEN_PRI_PARAM Param() const {
    INIT_TOKEN_PRI_PARAM param{};
    param.ucMode = 2;
    param.ucAppParam1 = 6;
    param.ucAppParam2 = 10;
    param.pSOPin = P(kSOPin);
    param.ulSOPinLen = 8;
    param.pUserPin = P(kUserPin);
    param.ulUserPinLen = 8;
    param.ulAppSize1 = 0x1000;
    param.ulAppSize2 = 0x2000;
    param.pTokenName = P(kName);
    param.ulTokenNameLen = static_cast<uint32_t>(kName.size());
    param.ulIdTail = 0x3F;
    return param;
  }

  // Takes the slot lock around the call, as an entry point would, so that the slot can drop and
  // reread what it holds.
  CK_RV Init(const INIT_TOKEN_PRI_PARAM* pParam) {
    CScopedLockSlotHelper transaction(slot_);
    return slot_->InitTokenPrivate(pParam);
  }

  size_t InitRequests() { return daemon_->RequestsWithCode(CMD_INIT_TOKEN_PRI).size(); }
};

// Two dates are packed with their id tails, and each is compared with its whole expected word; the
// second uses the top value of every field, including second 60 and an all-ones tail.
TEST(TokenIdDate, FieldsArePackedFromTheYearDownToTheIdTail) {
  std::tm utc{};
  utc.tm_year = 2024 - 1900;
  utc.tm_mon = 2;
  utc.tm_mday = 15;
  utc.tm_hour = 13;
  utc.tm_min = 45;
  utc.tm_sec = 59;
  EXPECT_EQ(TokenIdDateWord(utc, 0x25), 0x837B6D65u);
  utc.tm_year = 2031 - 1900;
  utc.tm_mon = 11;
  utc.tm_mday = 31;
  utc.tm_hour = 23;
  utc.tm_min = 59;
  utc.tm_sec = 60;
  EXPECT_EQ(TokenIdDateWord(utc, 0xFFFFFFFF), 0xFCFDFB9Fu);
}

TEST_F(PrivateArea, TheRequestCarriesTheHeadAndTheBlocksAndTheSlotReadsTheFreshTokenAgain) {
  CP11Session* session = OpenSession(true);
  ASSERT_NE(session, nullptr);
  const CK_SESSION_HANDLE hSession = session->GetHandle();
  // Gives the slot a session and an object, both of which a successful initialisation must drop.
  AddData("old", false, hSession);
  {
    CScopedLockSlotHelper transaction(slot_);
    slot_->SetUserLoggedIn();
  }
  daemon_->On(CMD_INIT_TOKEN_PRI, [](const Bytes&) { return ScriptedTokenDaemon::Answer{CMDR_OK, {}}; });
  // Clears the earlier traffic, so that only the request made by this call is counted.
  daemon_->ForgetRequests();
  const INIT_TOKEN_PRI_PARAM param = Param();
  // The clock is read on both sides of the call, so the date word is accepted if it matches either
  // second.
  const std::time_t before = std::time(nullptr);
  ASSERT_EQ(CKR_OK, Init(&param));
  const std::time_t after = std::time(nullptr);

  const auto requests = daemon_->RequestsWithCode(CMD_INIT_TOKEN_PRI);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].ulTarget, ScriptedTokenDaemon::kSlotId);
  const Bytes& request = requests[0].payload;
  // 34 bytes of head, then the 32-byte id, then 39 bytes of block lengths and PINs:
  // 34+32+1+1+1+5*4+8+8 = 105.
  ASSERT_EQ(request.size(), 105u);
  // Mode, then the name padded with zeros to 32 bytes, then its length, 5.
  EXPECT_EQ(Bytes(request.begin(), request.begin() + 34), Cat({U8(2), Text(kName), Zeros(27), U8(5)}));
  uint32_t ulDate = 0;
  std::memcpy(&ulDate, request.data() + 34, sizeof ulDate);
  std::tm first{}, last{};
  gmtime_r(&before, &first);
  gmtime_r(&after, &last);
  EXPECT_TRUE(ulDate == TokenIdDateWord(first, 0x3F) || ulDate == TokenIdDateWord(last, 0x3F)) << std::hex << ulDate;
  EXPECT_EQ(Bytes(request.begin() + 42, request.begin() + 66), Zeros(24)) << "bytes 8 to 31 of the id";
  // The label length is 0 because the record gives no label, so only the two PINs follow the
  // lengths.
  EXPECT_EQ(Bytes(request.begin() + 66, request.end()),
            Cat({U8(32), U8(6), U8(10), U32(0x1000), U32(0x2000), U32(8), U32(8), U32(0), Text(kSOPin),
                 Text(kUserPin)}));

  // Everything held of the old contents is gone, the storage is attached
  // afresh and the other processes hear of it.
  CScopedLockSlotHelper transaction(slot_);
  // The slot's own lock is taken here, after the request checks, so that nothing it holds changes
  // while it is inspected.
  EXPECT_EQ(slot_->FindSession(hSession), nullptr);
  EXPECT_EQ(slot_->Objects().Size(), 0u);
  EXPECT_FALSE(slot_->IsUserLoggedIn());
  ASSERT_NE(slot_->GetTokenPtr(), nullptr);
  EXPECT_NE(slot_->GetTokenPtr()->GetPublicVolume(), nullptr);
  EXPECT_TRUE(daemon_->AwaitRequests(NOTIFY_TOKEN_INITIALIZED, 1)) << "the other processes are told";
}

TEST_F(PrivateArea, RecordsOutOfBoundsAreRefusedBeforeAnythingIsSent) {
  const uint8_t byte = 0;
  const std::string longName(33, 'n');
  struct Case {
    const char* what;
    void (*change)(INIT_TOKEN_PRI_PARAM&, const uint8_t*, const std::string&);
  };
  const Case cases[] = {
      {"no SO PIN with a length", [](INIT_TOKEN_PRI_PARAM& p, const uint8_t*, const std::string&) { p.pSOPin = nullptr; }},
      {"no user PIN with a length",
       [](INIT_TOKEN_PRI_PARAM& p, const uint8_t*, const std::string&) { p.pUserPin = nullptr; }},
      {"no label with a length",
       [](INIT_TOKEN_PRI_PARAM& p, const uint8_t*, const std::string&) { p.ulLabelLen = 1; }},
      {"no token name with a length",
       [](INIT_TOKEN_PRI_PARAM& p, const uint8_t*, const std::string&) { p.pTokenName = nullptr; }},
      {"a token name of 33 bytes",
       [](INIT_TOKEN_PRI_PARAM& p, const uint8_t*, const std::string& name) {
         p.pTokenName = P(name);
         p.ulTokenNameLen = 33;
       }},
      {"blocks whose lengths pass the message limit together",
       [](INIT_TOKEN_PRI_PARAM& p, const uint8_t* b, const std::string&) {
         // Each of the three lengths is 0xFFFFFFFF, so a total added in 32 bits would wrap to
         // 0xFFFFFFFD; the case must still be refused.
         p.pSOPin = p.pUserPin = p.pLabel = b;
         p.ulSOPinLen = p.ulUserPinLen = p.ulLabelLen = 0xFFFFFFFF;
       }},
      {"a label just past the message limit",
       [](INIT_TOKEN_PRI_PARAM& p, const uint8_t* b, const std::string&) {
         p.pLabel = b;
         // One byte more than the label length that this limit leaves room for.
         p.ulLabelLen = IPC_MAX_MESSAGE_LEN - sizeof(INIT_TOKEN_PRI_REQUEST) - 16 + 1;
       }},
  };
  daemon_->ForgetRequests();
  // A missing record is refused like a bad one.
  EXPECT_EQ(Init(nullptr), CKR_ARGUMENTS_BAD);
  for (const Case& c : cases) {
    INIT_TOKEN_PRI_PARAM param = Param();
    c.change(param, &byte, longName);
    EXPECT_EQ(Init(&param), CKR_ARGUMENTS_BAD) << c.what;
  }
  // None of the refused records reached the daemon.
  EXPECT_EQ(InitRequests(), 0u);
}

TEST_F(PrivateArea, ARefusalOfTheDaemonIsAGeneralErrorAndLeavesTheSlotAsItWas) {
  CP11Session* session = OpenSession(true);
  ASSERT_NE(session, nullptr);
  daemon_->On(CMD_INIT_TOKEN_PRI, [](const Bytes&) { return ScriptedTokenDaemon::Answer{CMDR_FUNCTION_FAILED, {}}; });
  INIT_TOKEN_PRI_PARAM param = Param();
  // A name of length 0 with no pointer passes the argument check, so the request is sent and the
  // refusal comes from the daemon.
  param.ulTokenNameLen = 0;
  param.pTokenName = nullptr;
  EXPECT_EQ(Init(&param), CKR_GENERAL_ERROR);
  // Exactly one request went out, and on its failure the session is kept and no initialisation
  // notice is sent.
  EXPECT_EQ(InitRequests(), 1u);
  EXPECT_NE(slot_->FindSession(session->GetHandle()), nullptr);
  EXPECT_TRUE(daemon_->RequestsWithCode(NOTIFY_TOKEN_INITIALIZED).empty());
}

}  // namespace
