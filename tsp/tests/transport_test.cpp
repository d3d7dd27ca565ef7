// Opening a token and the USB APDU transport, against virtual tokens.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <thread>

#include "kx31/kx31_token.h"
#include "tsp/driver_settings.h"
#include "tsp/pin_block.h"
#include "tests/support/thread_state.h"
#include "tsp/tests/driver_token_fixture.h"
#include "vtoken/bytes.h"
#include "vtoken/fault.h"

namespace tsptest {
namespace {

using vtoken::Fault;
using vtoken::UsbStage;

using Transport = DriverTokenTest;

TEST_F(Transport, OpenReadsTheAtrAndTheCountersAndSelectsNothingMore) {
  CreateToken("a");
  auto device = Open("a");
  ASSERT_TRUE(device->IsOpen());
  EXPECT_FALSE(device->IsInPKIApp());
  _TSP_TOKEN_ID_INFO id;
  std::memset(&id, 0xEE, sizeof id);
  ASSERT_EQ(device->cmd_GetTokenID(&id), TSPR_OK);
  EXPECT_EQ(id.ucIDLen1, 18);
  EXPECT_EQ(id.ucIDLen2, 18);
  EXPECT_EQ(id.ID1[0], 0x00);
  EXPECT_EQ(std::memcmp(id.ID1 + 1, KX31_ATR, 15), 0);
  EXPECT_EQ(std::memcmp(id.ID1, id.ID2, 18), 0);
  EXPECT_EQ(id.ID1[18], 0xEE);  // the rest of the record is left alone
  EXPECT_EQ(Commands("a"), (std::vector<std::string>{
                               "00 A4 04 00 10 A0 00 00 00 03 86 98 07 03 00 00 00 00 00 00 00",
                               "00 A4 00 00 02 A0 05", "00 B0 00 00 04"}));
  EXPECT_EQ(device->PinInfo().ucUserMaxTries, 10);
  EXPECT_EQ(device->PinInfo().ucUserTriesLeft, 10);
}

TEST_F(Transport, DeviceIdSelectsByFileAndBusAndByPrefix) {
  CreateToken("first", {}, [](vtoken::TokenSetup& s) { s.bus = 1; });
  CreateToken("second", {}, [](vtoken::TokenSetup& s) { s.bus = 2; });
  const std::string second = DeviceId("second");
  const std::string first = DeviceId("first");
  ASSERT_FALSE(second.empty());

  struct Case { std::string id; std::string token; TSP_RESULT result; };
  const Case cases[] = {
      {second, "second", TSPR_OK},
      {first, "first", TSPR_OK},
      {second.substr(0, 3), first.substr(0, 3) == second.substr(0, 3) ? "first" : "second",
       TSPR_OK},
      {std::string(), "first", TSPR_OK},  // an empty id takes the first token
      {std::string("999\0" "001", 7), "", TSPR_TOKEN_NOT_PRESENT},  // not on the bus
  };
  for (const Case& c : cases) {
    ClearTranscript("first");
    ClearTranscript("second");
    CUSBDeviceKX device;
    EXPECT_EQ(device.OpenDevice(reinterpret_cast<const uint8_t*>(c.id.data()),
                                uint32_t(c.id.size())),
              c.result);
    if (c.result == TSPR_OK) {
      EXPECT_FALSE(Commands(c.token).empty()) << c.token;
      device.CloseDevice();
    }
  }
}

TEST_F(Transport, AtrOfTheWrongLengthFailsAndReleasesTheToken) {
  CreateToken("a", [](vtoken::CardImage& image) { image.atr.pop_back(); });
  const std::string id = DeviceId("a");
  CUSBDeviceKX device;
  EXPECT_EQ(device.OpenDevice(reinterpret_cast<const uint8_t*>(id.data()), uint32_t(id.size())),
            TSPR_ATR_ERROR);
  EXPECT_FALSE(device.IsOpen());
  Tokens().update("a", [](vtoken::CardImage& image) { image.atr.push_back(0x00); });
  auto again = Open("a");
  EXPECT_TRUE(again->IsOpen());
}

TEST_F(Transport, RetriesOnlyTheTransientErrorAndOnlyTwentyTimes) {
  CreateToken("a");
  auto device = OpenInside("a");
  uint8_t serial[8];
  unsigned long len = sizeof serial;

  ArmFault("a", UsbErrorFault(UsbStage::send, 6, 19));
  EXPECT_EQ(device->im_GetSerialNumber(serial, &len), TSPR_OK);

  ArmFault("a", UsbErrorFault(UsbStage::send, 6, 20));
  EXPECT_EQ(device->im_GetSerialNumber(serial, &len), TSPR_DEVICE_ERROR);

  ArmFault("a", UsbErrorFault(UsbStage::status, 6, 19));
  EXPECT_EQ(device->im_GetSerialNumber(serial, &len), TSPR_OK);

  // The receive transfer has one attempt more.
  ArmFault("a", UsbErrorFault(UsbStage::response, 6, 20));
  EXPECT_EQ(device->im_GetSerialNumber(serial, &len), TSPR_OK);

  ArmFault("a", UsbErrorFault(UsbStage::response, 6, 21));
  EXPECT_EQ(device->im_GetSerialNumber(serial, &len), TSPR_DEVICE_ERROR);

  // Any other error is final at once: the fault's second use stays armed.
  ArmFault("a", UsbErrorFault(UsbStage::send, 5, 2));
  EXPECT_EQ(device->im_GetSerialNumber(serial, &len), TSPR_DEVICE_ERROR);
  EXPECT_EQ(device->im_GetSerialNumber(serial, &len), TSPR_DEVICE_ERROR);
  EXPECT_EQ(device->im_GetSerialNumber(serial, &len), TSPR_OK);
}

TEST_F(Transport, LoneSixtyOneIsFollowedByGetResponse) {
  CreateToken("a", [](vtoken::CardImage& image) { image.settings.get_response_for_data = true; });
  auto device = OpenInside("a");
  uint8_t serial[8];
  unsigned long len = sizeof serial;
  ASSERT_EQ(device->im_GetSerialNumber(serial, &len), TSPR_OK);
  EXPECT_EQ(Commands("a"), (std::vector<std::string>{"80 EA 00 00 08", "00 C0 00 00 08"}));
  EXPECT_EQ(HexOf(serial, 8), HexOf(Tokens().read("a").serial.data(), 8));

  // An answer longer than two bytes that ends in 61xx is taken as it is.
  ClearTranscript("a");
  ArmFault("a", ReplyFault(0xEA, "01 02 03 04 05 06 07 08 61 10"));
  EXPECT_EQ(device->im_GetSerialNumber(serial, &len), TSPR_DEVICE_ERROR);
  EXPECT_EQ(Commands("a").size(), 1u);
}

TEST_F(Transport, EndlessGetResponseChainAndEndlessBusyFailCleanly) {
  CreateToken("a");
  auto device = OpenInside("a");
  uint8_t serial[8];
  unsigned long len = sizeof serial;
  tsp::TransportLimits limits = tsp::GetTransportLimits();
  limits.getResponseChainMax = 3;
  limits.busyTimeoutMs = 50;
  tsp::SetTransportLimits(limits);

  ArmFault("a", ReplyFault(Fault::kAnyIns, "61 08", 0));
  EXPECT_EQ(device->im_GetSerialNumber(serial, &len), TSPR_DEVICE_ERROR);
  EXPECT_EQ(Commands("a").size(), 4u);  // the command and three GET RESPONSE
  Tokens().update("a", [](vtoken::CardImage& image) { image.faults.clear(); });

  Fault busy;
  busy.kind = Fault::Kind::busy;
  busy.value = Fault::kForever;
  ArmFault("a", busy);
  EXPECT_EQ(device->im_GetSerialNumber(serial, &len), TSPR_DEVICE_ERROR);
}

// The pauses between status polls grow with the time the token has been
// busy: a token busy for 300 ms is asked some tens of times, not once a
// millisecond, and its answer is still taken.
TEST_F(Transport, ALongBusyTokenIsPolledWithGrowingPauses) {
  CreateToken("a");
  auto device = OpenInside("a");
  Fault busy;
  busy.kind = Fault::Kind::busy;
  busy.value = 300;
  ArmFault("a", busy);
  ClearTranscript("a");
  uint8_t serial[8];
  unsigned long len = sizeof serial;
  ASSERT_EQ(device->im_GetSerialNumber(serial, &len), TSPR_OK);
  const std::string transcript = Transcript("a");
  size_t polls = 0;
  for (size_t at = transcript.find("usb status busy"); at != std::string::npos;
       at = transcript.find("usb status busy", at + 1))
    ++polls;
  EXPECT_GT(polls, 0u);
  EXPECT_LT(polls, 60u);
}

// A command whose status read failed may keep the token busy after the
// exchange gave up: the next command waits until the token is done with it,
// however long that takes, instead of being sent over it and refused. The
// token holds the first command busy until the test lets it go, once it has
// seen the driver poll.
TEST_F(Transport, ACommandAfterALostStatusWaitsForTheTokenToFinishThePreviousOne) {
  CreateToken("a");
  auto device = OpenInside("a");
  Fault hold;
  hold.kind = Fault::Kind::busy;
  hold.value = Fault::kHold;
  hold.remaining = 0;
  ArmFault("a", hold);
  ArmFault("a", UsbErrorFault(UsbStage::status, 5, 1));
  uint8_t serial[8];
  unsigned long len = sizeof serial;
  ASSERT_EQ(device->im_GetSerialNumber(serial, &len), TSPR_DEVICE_ERROR);

  ClearTranscript("a");
  TSP_RESULT next = TSPR_DEVICE_ERROR;
  std::thread caller([&] {
    unsigned long n = sizeof serial;
    next = device->im_GetSerialNumber(serial, &n);
  });
  const bool bPolled = static_cast<bool>(
      qvtest::WaitUntil([&] { return Transcript("a").find("usb status busy") != std::string::npos; }));
  Tokens().update("a", [](vtoken::CardImage& image) { image.faults.clear(); });
  caller.join();
  ASSERT_TRUE(bPolled) << "the next command polled the busy token\n" << Transcript("a");
  EXPECT_EQ(next, TSPR_OK);
  EXPECT_EQ(Commands("a"), std::vector<std::string>{"80 EA 00 00 08"});
  EXPECT_EQ(Transcript("a").find("! command sent while the previous one is still busy"), std::string::npos);
}

TEST_F(Transport, PassThroughCapacityRules) {
  CreateToken("a");
  auto device = OpenInside("a");
  const uint8_t getSerial[] = {0x80, 0xEA, 0x00, 0x00, 0x08};
  uint8_t resp[16];

  unsigned long len = 1;
  EXPECT_EQ(device->TransmitAPDU(getSerial, sizeof getSerial, resp, &len), TSPR_BUFFER_TOO_SMALL);
  EXPECT_EQ(len, 256u);
  EXPECT_TRUE(Commands("a").empty());

  len = 9;  // 8 data bytes and the status word need 10
  EXPECT_EQ(device->TransmitAPDU(getSerial, sizeof getSerial, resp, &len), TSPR_BUFFER_TOO_SMALL);
  EXPECT_EQ(len, 10u);

  len = sizeof resp;
  ASSERT_EQ(device->TransmitAPDU(getSerial, sizeof getSerial, resp, &len), TSPR_OK);
  EXPECT_EQ(len, 10u);
  EXPECT_EQ(HexOf(resp + 8, 2), "90 00");

  // A failed exchange reads as status word 00 00.
  ArmFault("a", UsbErrorFault(UsbStage::send, 5, 1));
  len = sizeof resp;
  ASSERT_EQ(device->TransmitAPDU(getSerial, sizeof getSerial, resp, &len), TSPR_OK);
  EXPECT_EQ(len, 2u);
  EXPECT_EQ(HexOf(resp, 2), "00 00");

  // Longer than a 16-bit transfer can carry: refused, nothing sent.
  ClearTranscript("a");
  std::vector<uint8_t> huge(0x10000, 0x00);
  len = sizeof resp;
  EXPECT_EQ(device->TransmitAPDU(huge.data(), huge.size(), resp, &len), TSPR_INVALID_PARAM);
  EXPECT_TRUE(Commands("a").empty());
}

TEST_F(Transport, WriteKeyUnderSecureMessagingIsAcceptedByTheCard) {
  CreateToken("a");
  auto device = OpenInside("a");
  // A new user PIN record: max 10 in both nibbles.
  uint8_t record[18] = {0xAA, 0x00};
  ASSERT_TRUE(MakePinBlock(reinterpret_cast<const uint8_t*>("4321"), 4, record + 2));
  EXPECT_EQ(device->im_WriteKeyUpdate(0, 0x0B, record, sizeof record), TSPR_OK);
  const std::vector<std::string> commands = Commands("a");
  ASSERT_EQ(commands.size(), 2u);
  EXPECT_EQ(commands[0], "00 84 00 00 08");
  EXPECT_EQ(commands[1].substr(0, 14), "84 F4 0B 00 1C");
  EXPECT_EQ(device->cmd_VerifyUPin(reinterpret_cast<const uint8_t*>("4321"), 4), TSPR_OK);
}

TEST_F(Transport, WriteKeyFailures) {
  CreateToken("a");
  auto device = OpenInside("a");
  uint8_t record[18] = {0xAA, 0x00};

  // Challenge refused: the command is never sent.
  ArmFault("a", ReplyFault(0x84, "6A 86"));
  EXPECT_EQ(device->im_WriteKeyUpdate(0, 0x0B, record, sizeof record), TSPR_DEVICE_ERROR);
  EXPECT_EQ(Commands("a"), std::vector<std::string>{"00 84 00 00 08"});

  ArmFault("a", ReplyFault(0xF4, "6A 88"));
  EXPECT_EQ(device->im_WriteKeyUpdate(0, 0x0B, record, sizeof record), TSPR_KEY_NOT_FOUND);
  ArmFault("a", ReplyFault(0xF4, "6A 80"));
  EXPECT_EQ(device->im_WriteKeyUpdate(0, 0x0B, record, sizeof record), TSPR_DEVICE_ERROR);

  // Without a usable key file nothing goes to the card.
  ASSERT_EQ(chmod((EnvRoot() + "/conf/tsp_kx31.key").c_str(), 0644), 0);
  ClearTranscript("a");
  EXPECT_EQ(device->im_WriteKeyUpdate(0, 0x0B, record, sizeof record), TSPR_DEVICE_ERROR);
  EXPECT_TRUE(Commands("a").empty());
}

}  // namespace
}  // namespace tsptest
