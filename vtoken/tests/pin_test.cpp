// PINs: try counters, blocking, changing, and the strict access profile.
#include "vtoken/pin_block.h"
#include "vtoken/tests/virtual_token_fixture.h"

namespace vtoken::testing {
namespace {

// VERIFY for PIN reference kid: Lc 0x10 announces the 16-byte PIN block built from the PIN text.
Bytes verify(uint8_t kid, const std::string& pin) {
  Bytes command{0x00, 0x20, 0x00, kid, 0x10};
  auto block = pin_block(secret(pin));
  command.insert(command.end(), block.begin(), block.end());
  return command;
}

// CHANGE REFERENCE DATA: Lc 0x20 covers two 16-byte blocks, the old PIN first and the new one
// second.
Bytes change(uint8_t kid, const std::string& old_pin, const std::string& new_pin) {
  Bytes command{0x00, 0x24, 0x00, kid, 0x20};
  for (const auto& pin : {old_pin, new_pin}) {
    auto block = pin_block(secret(pin));
    command.insert(command.end(), block.begin(), block.end());
  }
  return command;
}

class Pins : public VirtualTokenTest {};

TEST_F(Pins, AWrongPinSpendsATryAndTheRightOneRestoresThem) {
  create_token("t");
  auto card = open("t");
  // The low nibble of 63 Cx counts the tries left out of 10: first 63 C9, then 63 C8.
  EXPECT_EQ(sw(card->transmit(verify(0, "wrong"))), 0x63C9);
  EXPECT_EQ(sw(card->transmit(verify(0, "wrong"))), 0x63C8);
  EXPECT_EQ(image("t").user_pin.tries_left, 8);
  // A correct PIN resets the counter to its full 10, not just back by one.
  EXPECT_EQ(sw(card->transmit(verify(0, kUserPin))), 0x9000);
  EXPECT_EQ(image("t").user_pin.tries_left, 10);
  // The SO PIN keeps its own counter; the counter file is the driver's to write.
  EXPECT_EQ(image("t").so_pin.tries_left, 10);
  card->select_file(kFidPinCounters);
  // The file still reads four 0A bytes, although two tries were spent and then restored.
  EXPECT_PRED_FORMAT2(Matches, "0A 0A 0A 0A 90 00", card->transmit("00 B0 00 00 04"));
}

TEST_F(Pins, ABlockedPinIsNotComparedAnyMore) {
  create_token("t", [](TokenSetup& setup) { setup.so_tries = 2; });
  auto card = open("t");
  // With so_tries 2, the SO PIN (kid 1) blocks after two wrong tries: 63 C1, then 63 C0.
  EXPECT_EQ(sw(card->transmit(verify(1, "wrong"))), 0x63C1);
  EXPECT_EQ(sw(card->transmit(verify(1, "wrong"))), 0x63C0);
  // Once the PIN is blocked, even the right one gets 69 83, and a change is refused the same way.
  EXPECT_EQ(sw(card->transmit(verify(1, kSoPin))), 0x6983);
  EXPECT_EQ(sw(card->transmit(change(1, kSoPin, "new"))), 0x6983);
  EXPECT_EQ(image("t").so_pin.tries_left, 0);
}

TEST_F(Pins, ChangeReferenceDataNeedsTheOldPin) {
  create_token("t");
  auto card = open("t");
  // A wrong old PIN spends a try and leaves the PIN unchanged, so the new PIN then fails too and
  // spends another try.
  EXPECT_EQ(sw(card->transmit(change(0, "wrong", "new-pin"))), 0x63C9);
  EXPECT_EQ(sw(card->transmit(verify(0, "new-pin"))), 0x63C8);
  // A successful change restores the full 10 tries, as VERIFY does, and from then on only the new
  // PIN matches.
  EXPECT_EQ(sw(card->transmit(change(0, kUserPin, "new-pin"))), 0x9000);
  EXPECT_EQ(image("t").user_pin.tries_left, 10);
  EXPECT_EQ(sw(card->transmit(verify(0, kUserPin))), 0x63C9);
  EXPECT_EQ(sw(card->transmit(verify(0, "new-pin"))), 0x9000);
}

TEST_F(Pins, MalformedVerificationsSpendNoTry) {
  create_token("t");
  auto card = open("t");
  Bytes other_p1 = verify(0, kUserPin);
  other_p1[2] = 0x01;
  Bytes short_block = hex("00 20 00 00 08 00 00 00 00 00 00 00 00");
  // Each malformed VERIFY is refused before any comparison. Kid 2 gets 6A 88, P1 01 gets 6A 86,
  // and an 8-byte block gets 67 00. The counter stays at 10.
  EXPECT_EQ(sw(card->transmit(verify(2, kUserPin))), 0x6A88);
  EXPECT_EQ(sw(card->transmit(other_p1)), 0x6A86);
  EXPECT_EQ(sw(card->transmit(short_block)), 0x6700);
  EXPECT_EQ(image("t").user_pin.tries_left, 10);
}

class StrictAccess : public VirtualTokenTest {
 protected:
  // Each test here starts with a fresh card in the strict profile and an open handle in card_.
  void SetUp() override {
    VirtualTokenTest::SetUp();
    create_token("t", {}, [](CardImage& image) { image.settings.access = AccessProfile::strict; });
    card_ = open("t");
  }
  std::unique_ptr<Card> card_;
};

TEST_F(StrictAccess, PrivateDataAndKeysWaitForTheUserPin) {
  card_->select_file(kFidPrivateData);
  // Under strict access, reading, writing and key set-up on private data answer 69 82 until the
  // user PIN is verified. Public data stays readable.
  EXPECT_EQ(sw(card_->transmit("00 B0 00 00 04")), 0x6982);
  EXPECT_EQ(sw(card_->transmit("00 D6 00 00 01 00")), 0x6982);
  EXPECT_EQ(sw(card_->transmit("00 22 01 B8 04 83 02 01 2A")), 0x6982);
  card_->select_file(kFidPublicData);
  EXPECT_EQ(sw(card_->transmit("00 B0 00 00 04")), 0x9000);

  ASSERT_EQ(sw(card_->transmit(verify(0, kUserPin))), 0x9000);
  card_->select_file(kFidPrivateData);
  EXPECT_EQ(sw(card_->transmit("00 B0 00 00 04")), 0x9000);
  EXPECT_EQ(sw(card_->transmit("00 22 01 B8 04 83 02 01 2A")), 0x9000);
  // Selecting the application again keeps the verification; a wrong PIN or
  // a reset ends it.
  card_->select_file(kFidPrivateData);
  EXPECT_EQ(sw(card_->transmit("00 B0 00 00 04")), 0x9000);
  EXPECT_EQ(sw(card_->transmit(verify(0, "wrong"))), 0x63C9);
  // The failed VERIFY spent a try and also withdrew the earlier verification.
  EXPECT_EQ(sw(card_->transmit("00 B0 00 00 04")), 0x6982);
  ASSERT_EQ(sw(card_->transmit(verify(0, kUserPin))), 0x9000);
  // A reset ends the verification too, so the read after reselecting is refused again.
  card_->atr();
  card_->select_file(kFidPrivateData);
  EXPECT_EQ(sw(card_->transmit("00 B0 00 00 04")), 0x6982);
}

TEST_F(StrictAccess, SettingTheUserPinWaitsForTheSoPin) {
  // The WRITE KEY record is AA 00 followed by the PIN block of the new user PIN. Sent with P1
  // 0x0B, it is refused until the SO PIN is verified, and after that it sets the user PIN.
  Bytes record{0xAA, 0x00};
  auto block = pin_block(secret("fresh"));
  record.insert(record.end(), block.begin(), block.end());
  EXPECT_EQ(sw(card_->write_key(0x0B, 0, record)), 0x6982);
  ASSERT_EQ(sw(card_->transmit(verify(1, kSoPin))), 0x9000);
  EXPECT_EQ(sw(card_->write_key(0x0B, 0, record)), 0x9000);
  EXPECT_EQ(sw(card_->transmit(verify(0, "fresh"))), 0x9000);
}

}  // namespace
}  // namespace vtoken::testing
