// The USB side of an exchange: the state machine of the four vendor requests,
// protocol violations, and the faults a test can arm.
#include <kx31/kx31_token.h>

#include <cerrno>
#include <chrono>

#include "tests/support/deadline.h"
#include "vtoken/tests/virtual_token_fixture.h"

namespace vtoken::testing {
namespace {

class UsbExchange : public VirtualTokenTest {
 protected:
  void SetUp() override {
    VirtualTokenTest::SetUp();
    create_token("t", {}, [](CardImage& image) { image.settings.transcript = true; });
    card_ = open("t");
  }
  void arm(const std::string& setup) {
    tokens().update("t", [&](CardImage& image) { image.faults.push_back(parse_fault(setup)); });
  }
  int send(const std::string& command) {
    Bytes bytes = hex(command);
    return card_->control(KX31_REQ_TYPE_OUT, KX31_REQ_SEND_APDU, bytes.data(), static_cast<int>(bytes.size()));
  }
  int status(uint8_t& value) { return card_->control(KX31_REQ_TYPE_IN, KX31_REQ_GET_STATUS, &value, 1); }
  int response(Bytes& out, int size = 258) {
    out.assign(static_cast<size_t>(size), 0);
    int n = card_->control(KX31_REQ_TYPE_IN, KX31_REQ_GET_RESPONSE, out.data(), size);
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return n;
  }
  std::unique_ptr<Card> card_;
};

TEST_F(UsbExchange, TheCardIsBusyForItsBusyTime) {
  tokens().update("t", [](CardImage& image) { image.settings.busy_ms = 40; });
  auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(send("80 EA 00 00 08"), 5);
  uint8_t value = 0;
  int busy_polls = 0;
  const auto deadline = start + qvtest::kWaitDeadline;
  for (;;) {
    ASSERT_EQ(status(value), 1);
    if (value != KX31_STATUS_BUSY) break;
    ++busy_polls;
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the card stays busy";
  }
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(40));
  EXPECT_GT(busy_polls, 0);
  EXPECT_EQ(value, KX31_STATUS_READY);
  Bytes r;
  EXPECT_EQ(response(r), 10);
}

TEST_F(UsbExchange, ACardBusyForEverAnswersNothingUntilReset) {
  arm("busy:forever");
  ASSERT_EQ(send("80 EA 00 00 08"), 5);
  uint8_t value = 0;
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(status(value), 1);
    EXPECT_EQ(value, KX31_STATUS_BUSY);
  }
  Bytes r;
  EXPECT_EQ(response(r), -EBUSY);
  EXPECT_EQ(send("80 EA 00 00 08"), -EBUSY);  // exchanges never overlap
  card_->atr();
  ASSERT_EQ(status(value), 1);
  EXPECT_EQ(value, KX31_STATUS_READY);
  EXPECT_EQ(sw(card_->transmit("80 EA 00 00 08")), 0x9000);
  std::string transcript = read_transcript("t");
  EXPECT_NE(transcript.find("! answer read while the card is busy"), std::string::npos);
  EXPECT_NE(transcript.find("! command sent while the previous one is still busy"), std::string::npos);
}

TEST_F(UsbExchange, ProtocolViolationsAreRefusedAndRecorded) {
  Bytes r;
  EXPECT_EQ(response(r), -EPIPE);  // nothing waiting
  uint8_t value = 0;
  EXPECT_EQ(card_->control(KX31_REQ_TYPE_IN, KX31_REQ_GET_STATUS, &value, 1, 1), -EPIPE);  // wValue 1
  EXPECT_EQ(card_->control(KX31_REQ_TYPE_IN, 0x99, &value, 1), -EPIPE);
  EXPECT_EQ(card_->control(KX31_REQ_TYPE_OUT, KX31_REQ_GET_RESPONSE, &value, 1), -EPIPE);
  ASSERT_EQ(send("80 EA 00 00 08"), 5);
  EXPECT_EQ(response(r, 4), -EOVERFLOW);  // 10 bytes do not fit
  EXPECT_EQ(response(r), 10);
  // A new command drops an answer nobody read, and says so.
  ASSERT_EQ(send("80 EA 00 00 08"), 5);
  EXPECT_EQ(sw(card_->transmit("80 FC 02 00 04")), 0x9000);
  std::string transcript = read_transcript("t");
  for (const char* line : {"! answer read with none waiting", "! status with wValue 1 and wIndex 0",
                           "! unknown request", "! answer of 10 bytes read into 4",
                           "! the previous answer was never read"})
    EXPECT_NE(transcript.find(line), std::string::npos) << line << " missing from\n" << transcript;
}

TEST_F(UsbExchange, TransientErrorsLastAsLongAsArmed) {
  arm("error:send:6:3");
  Bytes command = hex("80 EA 00 00 08");
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(card_->control(KX31_REQ_TYPE_OUT, KX31_REQ_SEND_APDU, command.data(), 5), -6) << usb_strerror();
  EXPECT_EQ(std::string(usb_strerror()), "No such device or address");
  EXPECT_EQ(sw(card_->transmit(command)), 0x9000);
  EXPECT_TRUE(image("t").faults.empty());
}

TEST_F(UsbExchange, ShortTransfers) {
  arm("short:send:3");
  EXPECT_EQ(send("80 EA 00 00 08"), 3);
  Bytes r;
  EXPECT_EQ(response(r), -EPIPE);  // a partial command is not a command

  arm("short:status:0");
  ASSERT_EQ(send("80 EA 00 00 08"), 5);
  uint8_t value = 0;
  EXPECT_EQ(status(value), 0);
  EXPECT_EQ(response(r), 10);

  arm("short:response:1");
  ASSERT_EQ(send("80 EA 00 00 08"), 5);
  EXPECT_EQ(response(r), 1);

  arm("short:atr:16");
  EXPECT_EQ(card_->atr().size(), 16u);
  EXPECT_EQ(card_->atr().size(), 17u);
}

TEST_F(UsbExchange, ScriptedAnswersReplaceTheCard) {
  arm("reply:A4:6A82");
  arm("reply:*:6110");
  arm("reply:C0:6108:2");
  EXPECT_EQ(card_->transmit("00 A4 04 00 09 A0 00 00 00 03 86 98 07 03"), hex("6A 82"));
  EXPECT_EQ(card_->transmit("00 B0 00 00 04"), hex("61 10"));
  EXPECT_EQ(card_->transmit("00 C0 00 00 10"), hex("61 08"));
  EXPECT_EQ(card_->transmit("00 C0 00 00 08"), hex("61 08"));
  // The scripted SELECT never reached the card: nothing is selected.
  EXPECT_EQ(card_->transmit("00 A4 00 00 02 A0 01"), hex("6A 82"));
  EXPECT_TRUE(image("t").faults.empty());
}

TEST_F(UsbExchange, ATokenPulledOutMidExchangeIsGoneForGood) {
  arm("remove:status");
  ASSERT_EQ(send("80 EA 00 00 08"), 5);
  uint8_t value = 0;
  EXPECT_EQ(status(value), -ENODEV);
  Bytes r;
  EXPECT_EQ(response(r), -ENODEV);
  EXPECT_EQ(card_->control(KX31_REQ_TYPE_IN, KX31_REQ_GET_ATR, r.data(), 0), -ENODEV);
  EXPECT_EQ(tokens().list().at(0).inserted, false);
  EXPECT_NE(read_transcript("t").find("* token pulled out"), std::string::npos);
}

// A fault with a trigger waits for the k-th command of its INS: at the send
// stage that command never reaches the card, at the status or response stage
// the card runs it and its answer is lost. Other commands do not count.
TEST_F(UsbExchange, ATriggeredFaultStrikesTheKthCommandOfItsIns) {
  const struct Case {
    const char* fault;
    UsbStage stage;  // where the third write fails
    bool lands;      // whether the third write reaches the file
    int error;       // what the failing transfer answers
    bool removes;
  } cases[] = {
      {"remove:send@D6#3", UsbStage::send, false, -ENODEV, true},
      {"remove:status@D6#3", UsbStage::status, true, -ENODEV, true},
      {"error:send:5@D6#3", UsbStage::send, false, -5, false},
      {"error:status:5@D6#3", UsbStage::status, true, -5, false},
      {"error:response:5@D6#3", UsbStage::response, true, -5, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    if (!tokens().list().at(0).inserted) tokens().insert("t");
    card_ = open("t");
    card_->select_file(kFidPublicData);
    ASSERT_EQ(sw(card_->transmit("00 D6 00 00 03 00 00 00")), 0x9000);
    arm(c.fault);
    for (int write = 1; write <= 2; ++write) {
      // Reads and a write with another INS do not count.
      ASSERT_EQ(sw(card_->transmit("00 B0 00 00 03")), 0x9000);
      ASSERT_EQ(sw(card_->transmit("00 D7 00 00 01 00")), 0x6D00);
      Bytes update = hex("00 D6 00 00 01 00");
      update[3] = static_cast<uint8_t>(write - 1);
      update[5] = static_cast<uint8_t>(write);
      ASSERT_EQ(sw(card_->transmit(update)), 0x9000) << "write " << write;
    }
    EXPECT_EQ(image("t").faults.at(0).trigger_writes, 1u);

    int failed = send("00 D6 00 02 01 03");
    uint8_t value = 0;
    Bytes r;
    if (c.stage != UsbStage::send) {
      ASSERT_EQ(failed, 6);
      failed = status(value);
      if (c.stage == UsbStage::response) {
        ASSERT_EQ(failed, 1);
        failed = response(r);
      }
    }
    EXPECT_EQ(failed, c.error);
    EXPECT_TRUE(image("t").faults.empty());
    EXPECT_EQ(tokens().list().at(0).inserted, !c.removes);
    const CardImage after = image("t");
    const ElementaryFile* file = after.find_file(kFidPublicData);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(Bytes(file->data.begin(), file->data.begin() + 3), hex(c.lands ? "01 02 03" : "01 02 00"));
  }
}

// A hold keeps the command it catches busy, run, until the faults are
// cleared; then its answer comes as usual.
TEST_F(UsbExchange, AHoldLastsUntilTheFaultsAreCleared) {
  card_->select_file(kFidPublicData);
  arm("busy:hold@D6#2");
  ASSERT_EQ(sw(card_->transmit("00 D6 00 00 01 01")), 0x9000);
  ASSERT_EQ(send("00 D6 00 01 01 02"), 6);
  uint8_t value = 0;
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(status(value), 1);
    EXPECT_EQ(value, KX31_STATUS_BUSY);
  }
  // The card has run the held command, and the hold is now armed.
  ASSERT_EQ(image("t").faults.size(), 1u);
  EXPECT_EQ(describe(image("t").faults[0]), "busy:hold");
  const CardImage held = image("t");
  EXPECT_EQ(held.find_file(kFidPublicData)->data.at(1), 2);
  tokens().update("t", [](CardImage& image) { image.faults.clear(); });
  ASSERT_EQ(status(value), 1);
  EXPECT_EQ(value, KX31_STATUS_READY);
  Bytes r;
  EXPECT_EQ(response(r), 2);
  EXPECT_EQ(sw(r), 0x9000);
  EXPECT_NE(read_transcript("t").find("* busy until the faults are cleared"), std::string::npos);
}

TEST_F(UsbExchange, ACardFailureIsAnAnswerNotACrash) {
  // An even exponent makes OpenSSL refuse to generate.
  tokens().update("t", [](CardImage& image) { image.settings.generation_exponent = hex("02"); });
  ASSERT_EQ(sw(card_->transmit("00 22 01 B8 04 83 02 01 2A")), 0x9000);
  EXPECT_EQ(card_->transmit("00 46 00 00 02 02 00"), hex("6F 00"));
  EXPECT_NE(read_transcript("t").find("! card failure"), std::string::npos);
}

}  // namespace
}  // namespace vtoken::testing
