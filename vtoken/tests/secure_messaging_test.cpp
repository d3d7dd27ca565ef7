// WRITE KEY under secure messaging: what the card accepts and what it refuses.
#include "vtoken/pin_block.h"
#include "vtoken/secure_messaging.h"
#include "vtoken/tests/virtual_token_fixture.h"

namespace vtoken::testing {
namespace {

// Packs a user PIN record as the counters byte, a 0x00 byte and the PIN block of `pin`. The tests
// read the counters as the maximum tries in the high nibble and the tries left in the low one, so
// 0xA5 means 10 and 5 and 0xAA means 10 and 10. A second byte other than 0x00 is refused with
// 6A80.
Bytes user_pin_record(uint8_t counters, const std::string& pin) {
  Bytes record{counters, 0x00};
  auto block = pin_block(secret(pin));
  record.insert(record.end(), block.begin(), block.end());
  return record;
}

// 00 00 45 03 01 00 01 44 82 00 dLen d, the exponent least significant byte first.
Bytes private_key_record(const Bytes& d) {
  // The length byte holds d.size(), so d must stay under 256 bytes. The bytes of d are appended in
  // reverse order.
  return join({0x00, 0x00, 0x45, 0x03, 0x01, 0x00, 0x01, 0x44, 0x82, 0x00, static_cast<uint8_t>(d.size())},
              Bytes(d.rbegin(), d.rend()));
}

// Every test starts on a token "t" with its transcript on, so tests can look for the card's own
// log lines.
class SecureMessaging : public VirtualTokenTest {
 protected:
  void SetUp() override {
    VirtualTokenTest::SetUp();
    create_token("t", {}, [](CardImage& image) { image.settings.transcript = true; });
    card_ = open("t");
  }
  std::unique_ptr<Card> card_;
};

TEST_F(SecureMessaging, AUserPinRecordSetsThePinAndItsCounters) {
  // 0xA5: ten tries at most, five of them left.
  EXPECT_EQ(sw(card_->write_key(0x0B, 0, user_pin_record(0xA5, "fresh"))), 0x9000);
  // The maximum tries come from the high nibble of 0xA5 and the tries left from the low nibble.
  CardImage after = image("t");
  EXPECT_EQ(after.user_pin.max_tries, 10);
  EXPECT_EQ(after.user_pin.tries_left, 5);
  // Lc 0x10 announces the 16 bytes of the PIN block appended below.
  Bytes verify = hex("00 20 00 00 10");
  auto block = pin_block(secret("fresh"));
  verify.insert(verify.end(), block.begin(), block.end());
  EXPECT_EQ(sw(card_->transmit(verify)), 0x9000);
  // A successful VERIFY with the new PIN raises the tries left back to the maximum of 10, which
  // shows the record really set the PIN.
  EXPECT_EQ(image("t").user_pin.tries_left, 10);
  std::string transcript = read_transcript("t");
  EXPECT_NE(transcript.find("= user PIN record: 10 tries, 5 left"), std::string::npos) << transcript;
}

// With get_response_for_data, GET CHALLENGE answers only 61 08 and the eight bytes come back
// through GET RESPONSE. That GET RESPONSE must not void the challenge the way another command in
// between does.
TEST_F(SecureMessaging, AChallengeFetchedByGetResponseServesTheMac) {
  tokens().update("t", [](CardImage& image) { image.settings.get_response_for_data = true; });
  ASSERT_EQ(card_->transmit("00 84 00 00 08"), hex("61 08"));
  Bytes r = card_->transmit("00 C0 00 00 08");
  ASSERT_EQ(sw(r), 0x9000);
  std::array<uint8_t, 8> challenge;
  std::copy(r.begin(), r.begin() + 8, challenge.begin());
  // P1 is the key type (0x0B for the user PIN) and P2 the key id.
  Bytes command = seal_secure_message(0x84, 0xF4, 0x0B, 0x00, user_pin_record(0xAA, "fresh"), kTestKey.data(), challenge);
  EXPECT_EQ(sw(card_->transmit(command)), 0x9000);
}

TEST_F(SecureMessaging, RecordsThatFillWholeBlocksComeEitherWay) {
  Bytes d = hex("11 22 33 44");  // Lc 15: Lc and the record fill two blocks
  for (bool zero_block : {false, true}) {
    // Each pass fetches its own challenge, because a challenge serves one command at most.
    std::array<uint8_t, 8> c = card_->challenge();
    Bytes command = seal_secure_message(0x84, 0xF4, 0x22, 0x01, private_key_record(d), kTestKey.data(), c, zero_block);
    // The variant with a zero block is 8 bytes longer: one extra plain block of zeros after the
    // cryptogram.
    EXPECT_EQ(command.size(), zero_block ? 33u : 25u);
    EXPECT_EQ(sw(card_->transmit(command)), 0x9000) << "zero block " << zero_block;
    // Key id 0x01 lands in slot keys[0].
    EXPECT_EQ(image("t").keys[0].private_exponent, secret(d));
  }
  EXPECT_NE(read_transcript("t").find("= a plain zero block follows the cryptogram"), std::string::npos);
}

// One refused command: `what` names the case and becomes the test name, `command` runs against the
// card and returns the raw answer, and `sw` is the status word expected.
struct Refusal {
  const char* what;
  std::function<Bytes(Card&)> command;
  uint16_t sw;
};

// gtest finds this overload by argument-dependent lookup and prints the description instead of the
// struct's raw bytes.
void PrintTo(const Refusal& r, std::ostream* out) { *out << r.what; }

class SecureMessagingRefusals : public SecureMessaging, public ::testing::WithParamInterface<Refusal> {};

TEST_P(SecureMessagingRefusals, LeaveTheCardAsItWas) {
  // Snapshots the PIN block and both counters before the command, so any partial write shows up in
  // the comparison below.
  Bytes before = [&] {
    CardImage i = image("t");
    Bytes b(i.user_pin.block.begin(), i.user_pin.block.end());
    b.push_back(i.user_pin.max_tries);
    b.push_back(i.user_pin.tries_left);
    return b;
  }();
  EXPECT_EQ(sw(GetParam().command(*card_)), GetParam().sw);
  CardImage after = image("t");
  Bytes now(after.user_pin.block.begin(), after.user_pin.block.end());
  now.push_back(after.user_pin.max_tries);
  now.push_back(after.user_pin.tries_left);
  EXPECT_EQ(now, before);
  // Slot 0 must still hold no part of a key after any refusal.
  EXPECT_FALSE(after.keys[0].has_public() || after.keys[0].has_private());
}

// Fetches a fresh challenge from `card` before sealing, so only the property a case changes makes
// the command wrong.
Bytes sealed(Card& card, uint8_t type, uint8_t kid, const Bytes& record) {
  return seal_secure_message(0x84, 0xF4, type, kid, record, kTestKey.data(), card.challenge());
}

// A user PIN write whose MAC starts from `challenge`.
Bytes pin_write(const std::array<uint8_t, 8>& challenge) {
  // Used with stale or absent challenges.
  return seal_secure_message(0x84, 0xF4, 0x0B, 0, user_pin_record(0xAA, "x"), kTestKey.data(), challenge);
}

INSTANTIATE_TEST_SUITE_P(
    WriteKey, SecureMessagingRefusals,
    ::testing::Values(
        Refusal{"a MAC that does not match",
                [](Card& c) {
                  Bytes command = sealed(c, 0x0B, 0, user_pin_record(0xAA, "x"));
                  // The last byte belongs to the MAC, so one flipped bit leaves the record intact
                  // and only the MAC wrong.
                  command.back() ^= 0x01;
                  return c.transmit(command);
                },
                0x6988},
        Refusal{"a MAC under another key",
                [](Card& c) {
                  std::array<uint8_t, 16> other = kTestKey;
                  // Flips one bit of the key, so the MAC is well-formed but computed under a
                  // different key.
                  other[15] ^= 0x80;
                  return c.transmit(seal_secure_message(0x84, 0xF4, 0x0B, 0, user_pin_record(0xAA, "x"), other.data(),
                                                        c.challenge()));
                },
                0x6988},
        Refusal{"no challenge",
                [](Card& c) {
                  // No GET CHALLENGE precedes this command, so the card has no challenge to check
                  // the MAC against.
                  return c.transmit(pin_write({}));
                },
                0x6988},
        Refusal{"a challenge with a command between",
                [](Card& c) {
                  std::array<uint8_t, 8> challenge = c.challenge();
                  // Any command in between voids the pending challenge.
                  c.transmit("80 EA 00 00 08");
                  return c.transmit(pin_write(challenge));
                },
                0x6988},
        Refusal{"a challenge used twice",
                [](Card& c) {
                  std::array<uint8_t, 8> challenge = c.challenge();
                  // This write is refused (6A80), yet it still uses up the challenge, so the PIN
                  // write that follows with the same challenge fails.
                  Bytes command = seal_secure_message(0x84, 0xF4, 0x2A, 0x01, Bytes(8), kTestKey.data(), challenge);
                  EXPECT_EQ(sw(c.transmit(command)), 0x6A80);
                  return c.transmit(pin_write(challenge));
                },
                0x6988},
        Refusal{"a challenge from before a reset",
                [](Card& c) {
                  std::array<uint8_t, 8> challenge = c.challenge();
                  // Reading the ATR resets the card and drops the pending challenge.
                  c.atr();
                  return c.transmit(pin_write(challenge));
                },
                0x6988},
        Refusal{"a body that is not whole blocks and a MAC",
                [](Card& c) {
                  c.challenge();
                  // A challenge is fetched, so the refusal comes from the 10-byte body alone, and
                  // 6700 is answered rather than 6988.
                  return c.transmit("84 F4 0B 00 0A 00 01 02 03 04 05 06 07 08 09");
                },
                0x6700},
        Refusal{"a user PIN record with a bad second byte",
                [](Card& c) {
                  Bytes record = user_pin_record(0xAA, "x");
                  // The byte after the counters must be 0x00.
                  record[1] = 0x01;
                  return c.transmit(sealed(c, 0x0B, 0, record));
                },
                0x6A80},
        Refusal{"a user PIN record with no tries",
                [](Card& c) { return c.transmit(sealed(c, 0x0B, 0, user_pin_record(0x00, "x"))); }, 0x6A80},
        Refusal{"more tries left than allowed",
                [](Card& c) { return c.transmit(sealed(c, 0x0B, 0, user_pin_record(0x3A, "x"))); }, 0x6A80},
        Refusal{"a user PIN record for key id 1",
                [](Card& c) { return c.transmit(sealed(c, 0x0B, 1, user_pin_record(0xAA, "x"))); }, 0x6A86},
        Refusal{"an unknown key type", [](Card& c) { return c.transmit(sealed(c, 0x33, 1, Bytes(8))); }, 0x6A86},
        Refusal{"a key id beyond the slots",
                [](Card& c) { return c.transmit(sealed(c, 0x22, 10, private_key_record(hex("01")))); }, 0x6A88},
        Refusal{"a private key record with a bad tag",
                [](Card& c) {
                  Bytes record = private_key_record(hex("01 02"));
                  // Byte 7 is the 0x44 that precedes 82 00 dLen in the record layout.
                  record[7] = 0x4E;
                  return c.transmit(sealed(c, 0x22, 1, record));
                },
                0x6A80},
        Refusal{"a private key record whose length disagrees",
                [](Card& c) {
                  Bytes record = private_key_record(hex("01 02"));
                  // A trailing byte makes the record one byte longer than its dLen says.
                  record.push_back(0x00);
                  return c.transmit(sealed(c, 0x22, 1, record));
                },
                0x6A80}),
    [](const ::testing::TestParamInfo<Refusal>& param_info) { return test_name(param_info.param.what); });

}  // namespace
}  // namespace vtoken::testing
