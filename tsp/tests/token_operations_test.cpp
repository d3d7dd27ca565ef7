// PIN, file, label, random and RSA operations of the device object against
// virtual tokens: the exchanges sent and what the card holds afterwards.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <functional>
#include <string>

#include "tsp/pin_block.h"
#include "tsp/tests/driver_token_fixture.h"
#include "tsp/tests/rsa_oracle.h"
#include "vtoken/bytes.h"
#include "vtoken/fault.h"

namespace tsptest {
namespace {

using vtoken::Fault;

// The PKI application's selection by name, as the transcript prints it; label reads and writes
// start with it.
const std::string kSelectApp = "00 A4 04 00 10 A0 00 00 00 03 86 98 07 03 00 00 00 00 00 00 00";

// Length of a C string, for the PIN arguments.
uint32_t Len(const char* s) { return uint32_t(std::strlen(s)); }

class TokenOperations : public DriverTokenTest {
 protected:
  // The bytes of file A005, the counter file the driver writes back.
  Bytes Counters(const std::string& name) {
    return Tokens().read(name).find_file(0xA005)->data;
  }
  // The card's own counters in the counter file's order: SO maximum, SO tries left, user maximum,
  // user tries left. That order lets the two compare directly.
  Bytes CardCounters(const std::string& name) {
    const vtoken::CardImage image = Tokens().read(name);
    return {image.so_pin.max_tries, image.so_pin.tries_left, image.user_pin.max_tries,
            image.user_pin.tries_left};
  }
};

// ------------------------------------------------------------------- PINs

TEST_F(TokenOperations, WrongWrongRightUserPinIsMirroredInTheCounterFile) {
  CreateToken("a");
  auto device = OpenInside("a");
  // A file is open first, so the test sees the driver reselect it after writing the counter file.
  _TSP_FILE_INFO info;
  ASSERT_EQ(device->OpenFile(TSP_FILE_INDEX_PUBLIC, &info), TSPR_OK);
  ClearTranscript("a");

  EXPECT_EQ(device->VerifyPin(TSP_PIN_USER, Text("bad"), 3), TSPR_PIN_INCORRECT);
  // A wrong PIN sends VERIFY, then selects A005, writes the four counters with the user's tries
  // left at 9, and reselects A001, the file open before.
  EXPECT_EQ(Commands("a"), (std::vector<std::string>{
                               "00 20 00 00 10 [16 bytes of PIN blocks]", "00 A4 00 00 02 A0 05",
                               "00 D6 00 00 04 0A 0A 0A 09", "00 A4 00 00 02 A0 01"}));
  EXPECT_EQ(Counters("a"), CardCounters("a"));
  // The mask takes the user's low, final and locked bits; 9 tries left sets only low.
  EXPECT_EQ(device->PinInfo().ulPinFlags & 0x70000u, 0x10000u);

  EXPECT_EQ(device->VerifyPin(TSP_PIN_USER, Text("bad"), 3), TSPR_PIN_INCORRECT);
  EXPECT_EQ(Counters("a"), CardCounters("a"));
  EXPECT_EQ(device->VerifyPin(TSP_PIN_USER, Text(kUserPin), Len(kUserPin)), TSPR_OK);
  // The right PIN restores the user count to 10, and the change is written back.
  EXPECT_EQ(Counters("a"), Hex("0A 0A 0A 0A"));
  // Both the user bits and bit 0x1 must be clear after success.
  EXPECT_EQ(device->PinInfo().ulPinFlags & 0x70001u, 0u);

  // Nothing changed, nothing written.
  ClearTranscript("a");
  EXPECT_EQ(device->VerifyPin(TSP_PIN_USER, Text(kUserPin), Len(kUserPin)), TSPR_OK);
  // With the counters already matching the card, VERIFY goes out alone and no counter write
  // follows.
  EXPECT_EQ(Commands("a").size(), 1u);
  // PIN type 2 is refused as a parameter error.
  EXPECT_EQ(device->VerifyPin(2, Text(kUserPin), Len(kUserPin)), TSPR_INVALID_PARAM);
}

TEST_F(TokenOperations, SoPinChangeAndUserPinChange) {
  CreateToken("a");
  auto device = OpenInside("a");
  // The new SO PIN must verify right after the change.
  EXPECT_EQ(device->ChangePin(TSP_PIN_SO, Text(kSoPin), Len(kSoPin), Text("new-so"), 6), TSPR_OK);
  EXPECT_EQ(device->VerifyPin(TSP_PIN_SO, Text("new-so"), 6), TSPR_OK);
  // A wrong old user PIN fails the change and, like a wrong VERIFY, is mirrored into the counter
  // file.
  EXPECT_EQ(device->ChangePin(TSP_PIN_USER, Text("wrong"), 5, Text("x1"), 2), TSPR_PIN_INCORRECT);
  EXPECT_EQ(Counters("a"), CardCounters("a"));
  EXPECT_EQ(device->ChangePin(TSP_PIN_USER, Text(kUserPin), Len(kUserPin), Text("x1"), 2),
            TSPR_OK);
  EXPECT_EQ(device->VerifyPin(TSP_PIN_USER, Text("x1"), 2), TSPR_OK);
  // PIN type 5 is refused.
  EXPECT_EQ(device->ChangePin(5, Text("x1"), 2, Text("x2"), 2), TSPR_INVALID_PARAM);
}

TEST_F(TokenOperations, InitPinUnblocksTheUserPinAndClearsItsFlags) {
  // The user PIN starts blocked: its tries left are 0 on the card.
  CreateToken("a", [](vtoken::CardImage& image) { image.user_pin.tries_left = 0; });
  auto device = OpenInside("a");
  EXPECT_EQ(device->VerifyPin(TSP_PIN_USER, Text(kUserPin), Len(kUserPin)), TSPR_PIN_LOCKED);
  // 0x40000 is the user's locked bit.
  EXPECT_NE(device->PinInfo().ulPinFlags & 0x40000u, 0u);

  // A wrong SO PIN ends it before any key write.
  ClearTranscript("a");
  EXPECT_EQ(device->InitPin(Text("wrong-so"), 8, Text("fresh"), 5), TSPR_PIN_INCORRECT);
  // 84 F4 is the secure-messaging WRITE KEY, so a wrong SO PIN must stop before any key record
  // goes out.
  for (const std::string& c : Commands("a")) EXPECT_NE(c.substr(0, 5), "84 F4") << c;

  ClearTranscript("a");
  EXPECT_EQ(device->InitPin(Text(kSoPin), Len(kSoPin), Text("fresh"), 5), TSPR_OK);
  // The tries left equal the maximum again, the flags are clear, and the counter file agrees with
  // the card.
  EXPECT_EQ(device->PinInfo().ucUserTriesLeft, device->PinInfo().ucUserMaxTries);
  EXPECT_EQ(device->PinInfo().ulPinFlags & 0x70001u, 0u);
  EXPECT_EQ(Counters("a"), CardCounters("a"));
  int writes = 0;
  // Counts the four-byte UPDATE BINARY writes at offset 0, which are the counter file's write;
  // there must be exactly one.
  for (const std::string& c : Commands("a")) writes += c.rfind("00 D6 00 00 04", 0) == 0;
  EXPECT_EQ(writes, 1);
  // The new PIN is the one the card now accepts.
  EXPECT_EQ(device->VerifyPin(TSP_PIN_USER, Text("fresh"), 5), TSPR_OK);
}

TEST_F(TokenOperations, UserPinRecordCarriesTheMaximumFromTheCard) {
  CreateToken("a");
  auto device = OpenInside("a");
  ASSERT_EQ(device->InitPin(Text(kSoPin), Len(kSoPin), Text("fresh"), 5), TSPR_OK);
  EXPECT_NE(Transcript("a").find("= "), std::string::npos);
  const vtoken::CardImage image = Tokens().read("a");
  // The record InitPin writes gives the card a maximum of 10, the value in the counter file, and a
  // full count.
  EXPECT_EQ(image.user_pin.max_tries, 10);
  EXPECT_EQ(image.user_pin.tries_left, 10);
}

TEST_F(TokenOperations, CountersThatWereNotReadAreNeverWrittenBack) {
  // The counter file exists, but its read fails: PIN init refuses to guess
  // the maximum, and a wrong PIN is not mirrored with invented counters.
  CreateToken("a");
  auto device = OpenInside("a");
  const Bytes before = Counters("a");
  // READ BINARY answers 6F00, so the counter file can't be read.
  ArmFault("a", ReplyFault(0xB0, "6F 00"));
  // Without the maximum, InitPin fails rather than assume one.
  EXPECT_EQ(device->InitPin(Text(kSoPin), Len(kSoPin), Text("fresh"), 5), TSPR_DEVICE_ERROR);
  // The wrong PIN is still reported, but no counters are written.
  EXPECT_EQ(device->VerifyPin(TSP_PIN_USER, Text("bad"), 3), TSPR_PIN_INCORRECT);
  EXPECT_EQ(Counters("a"), before);
}

TEST_F(TokenOperations, CardWithoutCounterFile) {
  // The card image loses file A005 before the device opens.
  CreateToken("a", [](vtoken::CardImage& image) {
    image.files.erase(std::remove_if(image.files.begin(), image.files.end(),
                                     [](const vtoken::ElementaryFile& f) { return f.fid == 0xA005; }),
                      image.files.end());
  });
  auto device = OpenInside("a");
  const _TSP_PIN_INFO* info = device->GetPinInfo();
  // Without the counter file, every count reads as 5.
  EXPECT_EQ(info->ucSOMaxTries, 5);
  EXPECT_EQ(info->ucSOTriesLeft, 5);
  EXPECT_EQ(info->ucUserMaxTries, 5);
  EXPECT_EQ(info->ucUserTriesLeft, 5);
  // PIN init keeps the substitute maximum on such a card.
  EXPECT_EQ(device->InitPin(Text(kSoPin), Len(kSoPin), Text("fresh"), 5), TSPR_OK);
  // InitPin writes that 5 to the card as the user maximum.
  EXPECT_EQ(Tokens().read("a").user_pin.max_tries, 5);
}

TEST_F(TokenOperations, UserMaximumOutOfRangeIsRefused) {
  // 0 and 16 in the user-maximum byte, offset 2 of the counter file, both make InitPin fail as a
  // device error. 5 and 10 pass elsewhere in this file.
  for (uint8_t max : {uint8_t(0), uint8_t(16)}) {
    const std::string name = "m" + std::to_string(max);
    CreateToken(name, [max](vtoken::CardImage& image) { image.find_file(0xA005)->data[2] = max; });
    auto device = OpenInside(name);
    EXPECT_EQ(device->InitPin(Text(kSoPin), Len(kSoPin), Text("fresh"), 5), TSPR_DEVICE_ERROR)
        << int(max);
  }
}

// ------------------------------------------------------------ data files

TEST_F(TokenOperations, ReadsAndWritesInChunksOf224) {
  // A 40000-byte public file, so offsets up to 0x9000 stay inside it.
  CreateToken("a", {}, [](vtoken::TokenSetup& s) { s.public_size = 40000; });
  auto device = OpenInside("a");
  _TSP_FILE_INFO info{};
  ASSERT_EQ(device->OpenFile(TSP_FILE_INDEX_PUBLIC, &info), TSPR_OK);
  EXPECT_EQ(info.ulFileSize, 40000u);
  // OpenFile's transcript shows the same SELECT of A001 twice.
  EXPECT_EQ(Commands("a"), (std::vector<std::string>{"00 A4 00 00 02 A0 01",
                                                      "00 A4 00 00 02 A0 01"}));

  struct Case { uint32_t offset, len; std::vector<std::string> reads; };
  // Chunks hold at most 224 (E0) bytes, with P1 P2 carrying the offset. For example, 500 bytes at
  // 0x100 read as 224 at 0x100, 224 at 0x1E0 and 0x34 = 52 at 0x2C0. A length of 0 sends nothing.
  const Case cases[] = {
      {0, 0, {}},
      {0, 224, {"00 B0 00 00 E0"}},
      {0, 225, {"00 B0 00 00 E0", "00 B0 00 E0 01"}},
      {0x100, 500, {"00 B0 01 00 E0", "00 B0 01 E0 E0", "00 B0 02 C0 34"}},
      {0x9000, 8, {"00 B0 90 00 08"}},
  };
  Bytes data(600);
  // A varying pattern, so a chunk at the wrong offset reads back wrong.
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 13 + 1);
  for (const Case& c : cases) {
    ClearTranscript("a");
    uint32_t len = c.len;
    // Write first, then read the same range back and compare.
    ASSERT_EQ(device->WriteBinary(c.offset, &len, data.data()), TSPR_OK);
    ClearTranscript("a");
    Bytes back(c.len);
    ASSERT_EQ(device->ReadBinary(c.offset, &len, back.data()), TSPR_OK);
    EXPECT_EQ(Commands("a"), c.reads) << c.offset << "+" << c.len;
    EXPECT_EQ(back, Bytes(data.begin(), data.begin() + c.len));
  }

  // Past 64 KiB the offset would wrap: refused before anything is sent.
  ClearTranscript("a");
  uint32_t len = 2;
  // 0xFFFF + 2 runs past 0x10000, and 0x10000 itself is out of reach, so both are refused.
  EXPECT_EQ(device->WriteBinary(0xFFFF, &len, data.data()), TSPR_INVALID_PARAM);
  EXPECT_EQ(device->ReadBinary(0x10000, &len, data.data()), TSPR_INVALID_PARAM);
  EXPECT_TRUE(Commands("a").empty());
}

TEST_F(TokenOperations, FailedSecondChunkLeavesTheFirstWritten) {
  CreateToken("a", {}, [](vtoken::TokenSetup& s) { s.private_size = 1000; });
  auto device = OpenInside("a");
  _TSP_FILE_INFO info{};
  ASSERT_EQ(device->OpenFile(TSP_FILE_INDEX_PRIVATE, &info), TSPR_OK);
  // The second chunk starts at the end of the file: the card refuses it.
  Bytes data(300, 0x5A);
  uint32_t len = 300;
  // 300 bytes at 776: the first 224 fill 776 to 999. The second chunk of 76 starts at 1000 and
  // fails, so the call is a device error.
  EXPECT_EQ(device->WriteBinary(1000 - 224, &len, data.data()), TSPR_DEVICE_ERROR);
  const Bytes file = Tokens().read("a").find_file(0xA002)->data;
  // The first chunk stays written: the file's last 224 bytes are 0x5A.
  EXPECT_EQ(Bytes(file.end() - 224, file.end()), Bytes(224, 0x5A));
}

// Selecting the PKI application: a card that says it holds none (6A82) is
// no token of ours; any other failure, the exchange's included, is the card
// failing the command, which a caller tells apart from the first.
TEST_F(TokenOperations, ThePkiApplicationsSelectionTellsAMissingApplicationFromACardError) {
  CreateToken("a");
  // Open, not OpenInside, because the selection itself is under test.
  auto device = Open("a");
  const struct {
    const char* name;
    vtoken::Fault fault;
    TSP_RESULT expected;
  } cases[] = {
      {"no such application", ReplyFault(0xA4, "6A 82"), TSPR_NOT_IN_PKI_APP},
      {"no verdict of the card's", ReplyFault(0xA4, "6F 00"), TSPR_DEVICE_ERROR},
      {"the status lost", UsbErrorFault(vtoken::UsbStage::status, 5, 1), TSPR_DEVICE_ERROR},
      {"the send failed", UsbErrorFault(vtoken::UsbStage::send, 5, 1), TSPR_DEVICE_ERROR},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ArmFault("a", c.fault);
    EXPECT_EQ(device->ChangeToPKIApp(), c.expected);
    // Once the faults are cleared, fired or not, the next selection must succeed: a failure leaves
    // nothing that stops a retry.
    Tokens().update("a", [](vtoken::CardImage& image) { image.faults.clear(); });
    EXPECT_EQ(device->ChangeToPKIApp(), TSPR_OK);
  }
}

TEST_F(TokenOperations, OpenFileGatesAndIndexes) {
  CreateToken("a");
  auto outside = Open("a");
  _TSP_FILE_INFO info{};
  // A device opened outside the PKI application can't open its files.
  EXPECT_EQ(outside->OpenFile(TSP_FILE_INDEX_PUBLIC, &info), TSPR_NOT_IN_PKI_APP);
  auto device = OpenInside("a");
  // Indexes 1 and 4 are refused without anything sent, as the empty transcript shows.
  for (uint8_t index : {uint8_t(1), uint8_t(4)})
    EXPECT_EQ(device->OpenFile(index, &info), TSPR_INVALID_PARAM) << int(index);
  EXPECT_TRUE(Commands("a").empty());
  uint32_t len = 4;
  uint8_t buf[4];
  // No file was opened on this device object, so ReadBinary fails as a device error.
  EXPECT_EQ(device->ReadBinary(0, &len, buf), TSPR_DEVICE_ERROR);
}

// ------------------------------------------------------- label and random

TEST_F(TokenOperations, LabelRoundTrip) {
  CreateToken("a");
  auto device = OpenInside("a");
  struct Case { std::string written; std::string stored; std::string read; };
  // Trailing NULs are stored as written and read back as blanks. A blank-padded label goes through
  // unchanged. A label starting with NUL stores as 32 zeros, with the bytes after the NUL dropped,
  // and reads back as 32 blanks.
  const Case cases[] = {
      {std::string("TOKEN") + std::string(27, '\0'), std::string("TOKEN") + std::string(27, '\0'),
       "TOKEN" + std::string(27, ' ')},
      {"Blank padded label              ", "Blank padded label              ",
       "Blank padded label              "},
      {std::string(1, '\0') + std::string(31, 'x'), std::string(32, '\0'), std::string(32, ' ')},
  };
  for (const Case& c : cases) {
    ClearTranscript("a");
    ASSERT_EQ(device->SetTokenLabel(Text(c.written.c_str())), TSPR_OK);
    const std::string writeHex = HexOf(Text(c.stored.c_str()), 32);
    // Each write selects the application by name, selects A003 and writes 0x20 = 32 bytes.
    EXPECT_EQ(Commands("a"), (std::vector<std::string>{kSelectApp, "00 A4 00 00 02 A0 03",
                                                        "00 D6 00 00 20 " + writeHex}));
    uint8_t label[32];
    ClearTranscript("a");
    ASSERT_EQ(device->GetTokenLabel(label), TSPR_OK);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(label), 32), c.read);
    // The read makes the same two selections and reads 32 bytes.
    EXPECT_EQ(Commands("a"), (std::vector<std::string>{kSelectApp, "00 A4 00 00 02 A0 03",
                                                        "00 B0 00 00 20"}));
  }
}

TEST_F(TokenOperations, RandomBytesEightPerChallengeAndNeverShort) {
  CreateToken("a");
  auto device = Open("a");  // works outside the PKI application
  ClearTranscript("a");
  uint8_t random[20] = {};
  uint32_t len = sizeof random;
  ASSERT_EQ(device->GenRandom(&len, random), TSPR_OK);
  // 20 bytes take three GET CHALLENGE commands of 8 bytes each, 24 bytes in all.
  EXPECT_EQ(Commands("a"), std::vector<std::string>(3, "00 84 00 00 08"));
  ArmFault("a", ReplyFault(0x84, "01 02 03 04 05 06 90 00"));
  // An answer of 6 bytes is a device error, not a short result.
  EXPECT_EQ(device->GenRandom(&len, random), TSPR_DEVICE_ERROR);
}

// ------------------------------------------------------------------- RSA

class RsaOperations : public TokenOperations {
 protected:
  // Each RSA test gets its own token a, opened inside the PKI application.
  void SetUp() override {
    TokenOperations::SetUp();
    CreateToken("a");
    device_ = OpenInside("a");
  }
  // Reads the public key of a key index back and makes an OpenSSL key of it.
  EVP_PKEY* PublicKeyOf(uint32_t index) {
    // ReadRSAPubKey puts the lengths it read back into ulNLen and ulELen, which cut the buffers
    // below.
    uint8_t n[128], e[4];
    _TSP_PUBLIC_KEY key{sizeof n, sizeof e, n, e};
    EXPECT_EQ(device_->ReadRSAPubKey(index, &key), TSPR_OK);
    return rsaoracle::PublicKey(Bytes(n, n + key.ulNLen), Bytes(e, e + key.ulELen));
  }
  void Import(uint32_t index, const rsaoracle::KeyPair& pair) {
    Bytes n = pair.n, e = pair.e, d = pair.d;
    _TSP_PUBLIC_KEY pub{uint32_t(n.size()), uint32_t(e.size()), n.data(), e.data()};
    // The public half goes first. The private half carries only the modulus and the private
    // exponent, with the rest of prv zeroed.
    ASSERT_EQ(device_->WriteRSAKey(index, TSP_KEY_TYPE_RSA_PUBLIC, &pub), TSPR_OK);
    _TSP_PRIVATE_KEY prv{};
    prv.ulComponentLen[TSP_PRV_MODULUS] = uint32_t(n.size());
    prv.pComponent[TSP_PRV_MODULUS] = n.data();
    prv.ulComponentLen[TSP_PRV_PRIVATE_EXPONENT] = uint32_t(d.size());
    prv.pComponent[TSP_PRV_PRIVATE_EXPONENT] = d.data();
    ASSERT_EQ(device_->WriteRSAKey(index, TSP_KEY_TYPE_RSA_PRIVATE, &prv), TSPR_OK);
  }

  OpenedDevice device_;
};

TEST_F(RsaOperations, GeneratesOnTheCardAndSignsWhatOpenSslVerifies) {
  _TSP_PUBLIC_KEY size{1024, 0, nullptr, nullptr};
  ASSERT_EQ(device_->GenRSAKeyPair(_TSP_KEY_PAIR_INDEX{2, 2}, &size), TSPR_OK);
  // MSE, then GENERATE with 04 00, which is 1024 as a big-endian 16-bit count.
  EXPECT_EQ(Commands("a"), (std::vector<std::string>{"00 22 01 B8 04 83 02 03 2A",
                                                      "00 46 00 00 02 04 00"}));
  EVP_PKEY* key = PublicKeyOf(2);
  ASSERT_NE(key, nullptr);

  // 117 = 128 - 11, the most that PKCS#1 type 1 fits in a 1024-bit block; 118 gives PAD_FAILED.
  const Bytes digestInfo(117, 0x42);
  uint8_t sig[128];
  uint32_t sigLen = sizeof sig;
  ASSERT_EQ(device_->Sign(TSP_PAD_RSA_PKCS, 2, digestInfo.data(), 117, sig, &sigLen), TSPR_OK);
  ASSERT_EQ(sigLen, 128u);
  // OpenSSL recovers exactly the input from the card's signature.
  EXPECT_EQ(rsaoracle::Recover(key, Bytes(sig, sig + 128), RSA_PKCS1_PADDING), digestInfo);
  EXPECT_EQ(device_->Sign(TSP_PAD_RSA_PKCS, 2, Bytes(118).data(), 118, sig, &sigLen),
            TSPR_PAD_FAILED);

  // Raw: the input right-aligned in a zero block.
  const Bytes small = Hex("01 02 03");
  sigLen = sizeof sig;
  ASSERT_EQ(device_->Sign(TSP_PAD_RSA_X509, 2, small.data(), 3, sig, &sigLen), TSPR_OK);
  Bytes expected(128, 0x00);
  std::copy(small.begin(), small.end(), expected.end() - 3);
  EXPECT_EQ(rsaoracle::Recover(key, Bytes(sig, sig + 128), RSA_NO_PADDING), expected);

  // Padding type 2 and key index 9 are refused, with different results.
  EXPECT_EQ(device_->Sign(2, 2, small.data(), 3, sig, &sigLen), TSPR_PAD_TYPE_INVALID);
  EXPECT_EQ(device_->Sign(TSP_PAD_RSA_PKCS, 9, small.data(), 3, sig, &sigLen), TSPR_INVALID_PARAM);
  EVP_PKEY_free(key);
}

TEST_F(RsaOperations, ImportsKeepTheByteOrderAndDecryptOpenSslCiphertext) {
  // A non-palindromic exponent shows the byte order of both directions.
  const rsaoracle::KeyPair pair = rsaoracle::Generate(1024, 0x030001);
  Import(0, pair);
  uint8_t n[128], e[4];
  _TSP_PUBLIC_KEY back{sizeof n, sizeof e, n, e};
  ASSERT_EQ(device_->ReadRSAPubKey(0, &back), TSPR_OK);
  EXPECT_EQ(Bytes(e, e + back.ulELen), pair.e);
  EXPECT_EQ(Bytes(n, n + back.ulNLen), pair.n);

  EVP_PKEY* key = rsaoracle::PublicKey(pair.n, pair.e);
  const Bytes one = Hex("11 22 33 44 55");
  Bytes two = rsaoracle::Encrypt(key, one, RSA_PKCS1_PADDING);
  const Bytes second = rsaoracle::Encrypt(key, Bytes(100, 0x77), RSA_PKCS1_PADDING);
  // Two 128-byte ciphertexts, one after the other, make the 256-byte input.
  two.insert(two.end(), second.begin(), second.end());

  uint32_t len = 0;
  ASSERT_EQ(device_->Decrypt(0, TSP_PAD_RSA_PKCS, two.data(), 256, nullptr, &len), TSPR_OK);
  // The size query answers 250 for two blocks. The decryption then sets len to the 105 bytes it
  // recovered, 5 + 100 in block order.
  EXPECT_EQ(len, 250u);
  Bytes plain(len);
  ASSERT_EQ(device_->Decrypt(0, TSP_PAD_RSA_PKCS, two.data(), 256, plain.data(), &len), TSPR_OK);
  Bytes expected = one;
  expected.insert(expected.end(), 100, 0x77);
  EXPECT_EQ(Bytes(plain.begin(), plain.begin() + len), expected);

  len = 250;
  // 200 bytes, not a whole number of 128-byte blocks, is refused.
  EXPECT_EQ(device_->Decrypt(0, TSP_PAD_RSA_PKCS, two.data(), 200, plain.data(), &len),
            TSPR_INVALID_PARAM);
  // Ciphertext of a raw block is not PKCS#1.
  const Bytes raw = rsaoracle::Encrypt(key, Bytes(128, 0x01), RSA_NO_PADDING);
  len = 250;
  // A block that doesn't unpad as type 2 gives DATA_INVALID.
  EXPECT_EQ(device_->Decrypt(0, TSP_PAD_RSA_PKCS, raw.data(), 128, plain.data(), &len),
            TSPR_DATA_INVALID);
  EVP_PKEY_free(key);
}

TEST_F(RsaOperations, RawDecryptionKeepsLeadingZerosAndChecksTheIndex) {
  const rsaoracle::KeyPair pair = rsaoracle::Generate(1024, 65537);
  Import(4, pair);
  EVP_PKEY* key = rsaoracle::PublicKey(pair.n, pair.e);
  // Leading zero bytes and a nonzero byte at 3, so any trimming of the zeros shows.
  Bytes message(128, 0x00);
  message[3] = 0x99;
  message[127] = 0x01;
  const Bytes cipher = rsaoracle::Encrypt(key, message, RSA_NO_PADDING);
  // Prefilled with EE, so each byte of the result must be written.
  Bytes out(128, 0xEE);
  uint32_t len = 128;
  ASSERT_EQ(device_->Decrypt(4, TSP_PAD_RSA_X509, cipher.data(), 128, out.data(), &len), TSPR_OK);
  EXPECT_EQ(len, 128u);
  EXPECT_EQ(out, message);
  EXPECT_EQ(device_->Decrypt(9, TSP_PAD_RSA_X509, cipher.data(), 128, out.data(), &len),
            TSPR_INVALID_PARAM);
  // Padding 0x10 with index 0x10 gives NOT_SUPPORTED.
  EXPECT_EQ(device_->Decrypt(0x10, 0x10, cipher.data(), 128, out.data(), &len),
            TSPR_NOT_SUPPORTED);
  EVP_PKEY_free(key);
}

TEST_F(RsaOperations, RefusesWhatCannotBeSentOrParsed) {
  // 8 + eLen + nLen above 246 cannot travel in one secure-messaging command.
  Bytes n(128, 0xC1), e(128, 0x03);
  _TSP_PUBLIC_KEY pub{128, 111, n.data(), e.data()};
  // 8 + 111 + 128 = 247, one above 246.
  EXPECT_EQ(device_->WriteRSAKey(1, TSP_KEY_TYPE_RSA_PUBLIC, &pub), TSPR_DATA_LEN_RANGE);
  pub.ulNLen = 129;
  pub.ulELen = 3;
  // 8 + 3 + 129 = 140 is within 246, yet a 129-byte modulus is refused too.
  EXPECT_EQ(device_->WriteRSAKey(1, TSP_KEY_TYPE_RSA_PUBLIC, &pub), TSPR_DATA_LEN_RANGE);
  // Neither refusal sends a command.
  EXPECT_TRUE(Commands("a").empty());

  // A reply whose stated modulus length runs past its end.
  ArmFault("a", ReplyFault(0xE6, "45 03 01 00 01 4E 82 00 80 01 02 03 90 00"));
  uint8_t nb[128], eb[4];
  _TSP_PUBLIC_KEY back{sizeof nb, sizeof eb, nb, eb};
  EXPECT_EQ(device_->ReadRSAPubKey(0, &back), TSPR_DEVICE_ERROR);

  // A private-key result that is not one modulus-sized block.
  const rsaoracle::KeyPair pair = rsaoracle::Generate(1024, 65537);
  Import(1, pair);
  // GET RESPONSE returns 3 bytes, not 128, so the signature fails as a device error.
  ArmFault("a", ReplyFault(0xC0, "01 02 03 90 00"));
  uint8_t sig[128];
  uint32_t sigLen = sizeof sig;
  EXPECT_EQ(device_->Sign(TSP_PAD_RSA_PKCS, 1, Hex("AA").data(), 1, sig, &sigLen),
            TSPR_DEVICE_ERROR);

  // No key under the index: size query 0 with 53.
  sigLen = 0;
  // Index 7 holds no key, so the size query fails with DATA_INVALID and leaves sigLen at 0.
  EXPECT_EQ(device_->Sign(TSP_PAD_RSA_PKCS, 7, Hex("AA").data(), 1, nullptr, &sigLen),
            TSPR_DATA_INVALID);
  EXPECT_EQ(sigLen, 0u);
}

// A private-key operation reads the key's length from the card (E6) before
// and while it works: a card that fails any of those reads fails the
// operation as a device error, whatever the operation made of the missing
// length, unless a later read gave it and the operation was done.
TEST_F(RsaOperations, AKeyLengthTheCardFailsToGiveFailsTheOperationAsADeviceError) {
  // Key index 1 gets a 1024-bit key, so each operation can reach its E6 reads.
  Import(1, rsaoracle::Generate(1024, 65537));
  const Bytes block(128, 0x11);
  const struct {
    const char* name;
    std::function<TSP_RESULT()> operation;
  } operations[] = {
      {"PKCS#1 signing", [&] { uint8_t out[128]; uint32_t len = sizeof out;
         return device_->Sign(TSP_PAD_RSA_PKCS, 1, Hex("AA").data(), 1, out, &len); }},
      {"raw signing", [&] { uint8_t out[128]; uint32_t len = sizeof out;
         return device_->Sign(TSP_PAD_RSA_X509, 1, Hex("AA").data(), 1, out, &len); }},
      {"raw decryption", [&] { uint8_t out[128]; uint32_t len = sizeof out;
         return device_->Decrypt(1, TSP_PAD_RSA_X509, block.data(), 128, out, &len); }},
      {"PKCS#1 decryption", [&] { uint8_t out[128]; uint32_t len = sizeof out;
         return device_->Decrypt(1, TSP_PAD_RSA_PKCS, block.data(), 128, out, &len); }},
  };
  for (const auto& op : operations) {
    for (const char* failure : {"reply:E6:6F00", "error:status:5", "error:send:5"}) {
      // The n-th read of the length fails, n from 1 until the operation
      // reads it no more.
      for (int nth = 1;; ++nth) {
        const std::string fault = std::string(failure) + "@E6#" + std::to_string(nth);
        SCOPED_TRACE(std::string(op.name) + ", " + fault);
        ArmFault("a", vtoken::parse_fault(fault));
        const TSP_RESULT rv = op.operation();
        // A fault that fired is gone from the list; one still there means the operation made fewer
        // than nth E6 reads.
        const bool bFired = Tokens().read("a").faults.empty();
        // Cleared before the next run, so an unfired fault can't strike a later operation.
        Tokens().update("a", [](vtoken::CardImage& image) { image.faults.clear(); });
        if (!bFired) break;
        // OK only when a later read gave the length and the operation finished.
        EXPECT_TRUE(rv == TSPR_DEVICE_ERROR || rv == TSPR_OK) << rv;
        // Stops the loop if the operation keeps reading the length; otherwise n never reaches 8.
        ASSERT_LT(nth, 8) << "the operation reads the length without end";
      }
    }
  }
}

TEST_F(RsaOperations, GenerationSizesAndIndexes) {
  struct Case { uint32_t bits; uint8_t index; TSP_RESULT result; };
  // 512, 640 and 896 bits are accepted; 1000, 1152 and 384 are refused, and so is key index 9.
  for (const Case& c : {Case{512, 0, TSPR_OK}, Case{640, 0, TSPR_OK}, Case{896, 0, TSPR_OK},
                        Case{1000, 0, TSPR_INVALID_PARAM}, Case{1152, 0, TSPR_INVALID_PARAM},
                        Case{384, 0, TSPR_INVALID_PARAM}, Case{512, 9, TSPR_INVALID_PARAM}}) {
    _TSP_PUBLIC_KEY size{c.bits, 0, nullptr, nullptr};
    EXPECT_EQ(device_->GenRSAKeyPair(_TSP_KEY_PAIR_INDEX{c.index, c.index}, &size), c.result)
        << c.bits << "/" << int(c.index);
  }
}

}  // namespace
}  // namespace tsptest
