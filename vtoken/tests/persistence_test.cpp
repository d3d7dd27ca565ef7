// Card state lives in the image file: it survives reopening, other processes
// see each other's writes, and the transcript keeps secrets out.
#include <filesystem>

#include "tests/support/child_process.h"
#include "vtoken/image_codec.h"
#include "vtoken/pin_block.h"
#include "vtoken/tests/virtual_token_fixture.h"

namespace vtoken::testing {
namespace {

class Persistence : public VirtualTokenTest {
 protected:
  // Runs `body` in a child process and returns its exit status.
  static int in_child(const std::function<int()>& body) { return qvtest::ChildProcess(body).Wait(); }
};

TEST_F(Persistence, WritesReachOtherHandlesAndProcesses) {
  create_token("t");
  auto card = open("t");
  card->select_file(kFidPublicData);
  // Three bytes at offset 0x0100 of the public data file; the child reads them back at the same
  // offset through its own handle.
  ASSERT_EQ(sw(card->transmit("00 D6 01 00 03 AA BB CC")), 0x9000);

  // The child opens its own handle on the same image. It returns 1, 2 or 3 for the step that
  // failed and 0 when every step passed.
  int child = in_child([&] {
    auto other = open("t");
    other->select_file(kFidPublicData);
    if (other->transmit("00 B0 01 00 03") != hex("AA BB CC 90 00")) return 1;
    if (sw(other->transmit("00 D6 02 00 02 DD EE")) != 0x9000) return 2;
    // A VERIFY of PIN 0 whose 16-byte block is all 0x55. It is expected to be wrong, so it spends
    // one of the 10 tries and is answered 63 C9.
    Bytes wrong{0x00, 0x20, 0x00, 0x00, 0x10};
    wrong.resize(21, 0x55);
    return sw(other->transmit(wrong)) == 0x63C9 ? 0 : 3;
  });
  ASSERT_EQ(child, 0);
  // The first handle sees the child's write, and its own selection is intact.
  EXPECT_EQ(card->transmit("00 B0 02 00 02"), hex("DD EE 90 00"));
  // The try that the child spent is recorded in the image file too: 10 - 1 = 9.
  EXPECT_EQ(image("t").user_pin.tries_left, 9);

  // Closing the first handle before reopening means the read below goes through a handle opened
  // after every earlier one has closed.
  card.reset();
  auto reopened = open("t");
  reopened->select_file(kFidPublicData);
  EXPECT_EQ(reopened->transmit("00 B0 01 00 03"), hex("AA BB CC 90 00"));
}

TEST_F(Persistence, ConcurrentWritersLoseNothing) {
  create_token("t");
  constexpr int kWrites = 40;
  // P1 is the high offset byte and P2 the low one, so each writer puts value i + 1 at page·0x100 +
  // i. Page 0x10 covers 0x1000 to 0x1027, and page 0x20 covers 0x2000 to 0x2027.
  auto writer = [&](uint8_t page) {
    auto card = open("t");
    card->select_file(kFidPublicData);
    for (int i = 0; i < kWrites; ++i)
      if (sw(card->transmit(Bytes{0x00, 0xD6, page, static_cast<uint8_t>(i), 0x01, static_cast<uint8_t>(i + 1)})) !=
          0x9000)
        return 1;
    return 0;
  };
  // The child starts writing while the parent runs its own writer, so the two processes' saves may
  // interleave.
  qvtest::ChildProcess other([&] { return writer(0x10); });
  const int mine = writer(0x20);
  ASSERT_EQ(mine, 0);
  ASSERT_EQ(other.Wait(), 0);
  CardImage after = image("t");
  const Bytes& data = after.find_file(kFidPublicData)->data;
  // Both ranges are checked in full: a write lost by either process shows up as a missing i + 1.
  for (int i = 0; i < kWrites; ++i) {
    EXPECT_EQ(data[0x1000 + i], i + 1);
    EXPECT_EQ(data[0x2000 + i], i + 1);
  }
  // Every save replaced the image whole; no temporary file is left behind.
  for (const auto& entry : std::filesystem::directory_iterator(tokens().path()))
    EXPECT_TRUE(entry.path().filename() == "t.vtoken" || entry.path().filename() == ".vtoken.lock")
        << entry.path();
}

TEST_F(Persistence, TheTranscriptShowsExchangesButNoSecrets) {
  create_token("t", {}, [](CardImage& image) { image.settings.transcript = true; });
  auto card = open("t");
  Bytes verify{0x00, 0x20, 0x00, 0x00, 0x10};
  // The block holds the real user PIN, so the VERIFY succeeds, and this block is what the
  // transcript must not reveal.
  auto block = pin_block(secret(kUserPin));
  verify.insert(verify.end(), block.begin(), block.end());
  ASSERT_EQ(sw(card->transmit(verify)), 0x9000);
  ASSERT_EQ(sw(card->transmit("00 22 01 B8 04 83 02 01 2A")), 0x9000);
  // Generates a 512-bit key (02 00) in slot 1 and sets up the private-key operation on it. The
  // 64-byte input below matches the 64-byte modulus and is answered 61 40.
  ASSERT_EQ(sw(card->transmit("00 46 00 00 02 02 00")), 0x9000);
  ASSERT_EQ(sw(card->transmit("00 22 41 B8 07 80 01 80 83 02 01 22")), 0x9000);
  Bytes pso = hex("00 2A 86 80 40");
  pso.resize(5 + 64, 0x01);
  ASSERT_EQ(card->transmit(pso), hex("61 40"));
  Bytes result = card->transmit("00 C0 00 00 40");
  ASSERT_EQ(sw(result), 0x9000);

  std::string transcript = read_transcript("t");
  EXPECT_NE(transcript.find("> 00 20 00 00 10 [16 bytes of PIN blocks]\n< 90 00\n"), std::string::npos)
      << transcript;
  EXPECT_NE(transcript.find("< [64 bytes of a private-key result] 90 00"), std::string::npos);
  EXPECT_NE(transcript.find("usb send 5\n"), std::string::npos);
  // Neither the first four bytes of the PIN block nor those of the private-key result may appear
  // anywhere in the transcript.
  EXPECT_EQ(transcript.find(to_hex(block.Data(), 4)), std::string::npos);
  EXPECT_EQ(transcript.find(to_hex(result.data(), 4)), std::string::npos);
}

// Fields are set away from their defaults, so a field lost in encoding would change the
// re-encoding or fail one of the explicit comparisons.
TEST(CardImageFile, RoundTripsAndRefusesDamage) {
  TokenSetup setup;
  setup.user_pin = vtoken::secret("1");
  setup.so_pin = vtoken::secret("2");
  setup.public_size = 300;
  setup.private_size = 200;
  CardImage image = provision(setup);
  image.keys[4].modulus = hex("C1 01");
  image.keys[4].public_exponent = hex("03");
  image.keys[8].private_exponent = secret(hex("77"));
  image.has_oem_id = false;
  image.settings.access = AccessProfile::strict;
  image.settings.select_fci = true;
  image.faults.push_back(parse_fault("reply:*:9000:always"));
  image.faults.push_back(parse_fault("remove:status@D6#3"));
  image.faults.push_back(parse_fault("busy:hold"));
  image.usb.address = 7;
  const WipedBuffer bytes = encode_image(image);
  CardImage back = decode_image(bytes.Data(), bytes.Size());
  // Re-encoding the decoded image must give exactly the same bytes.
  EXPECT_EQ(encode_image(back), bytes);
  EXPECT_EQ(back.usb, image.usb);
  EXPECT_FALSE(back.has_oem_id);
  EXPECT_EQ(back.keys[8].private_exponent, secret(hex("77")));
  EXPECT_EQ(back.faults, image.faults);

  // A truncated image decodes only when cut between optional records, and
  // then is exactly what remains; any other cut is refused.
  for (size_t n = 0; n < bytes.Size(); ++n) {
    try {
      CardImage cut = decode_image(bytes.Data(), n);
      EXPECT_EQ(encode_image(cut), secret(bytes.Data(), n)) << n;
    } catch (const ImageFormatError&) {
    }
  }
  // Dropping only the last byte leaves the final record incomplete, so the decoder must refuse it.
  EXPECT_THROW(decode_image(bytes.Data(), bytes.Size() - 1), ImageFormatError);
  // A damaged byte is refused or decoded, never read past.
  for (size_t i = 0; i < std::min<size_t>(bytes.Size(), 400); ++i) {
    Bytes damaged(bytes.begin(), bytes.end());
    // Each of the first 400 bytes is flipped in turn. Only ImageFormatError is caught, so any
    // other exception fails the test.
    damaged[i] ^= 0xA5;
    try {
      decode_image(damaged.data(), damaged.size());
    } catch (const ImageFormatError&) {
    }
  }
}

}  // namespace
}  // namespace vtoken::testing
