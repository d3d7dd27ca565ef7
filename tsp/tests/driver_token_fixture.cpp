/*
 * Gives each driver test its own environment root and its own token directory. The root holds
 * conf/tsp_kx31.key: kTestKey as 32 uppercase hex digits in an owner-only file. A
 * vtoken::TokenDirectory manages the token directory, and an environment variable exports its
 * path. SetUp must run before any helper, because it creates the object Tokens() dereferences. The
 * helpers provision tokens, open them by a device id built from their bus listing, and read back
 * the commands each received. TearDown removes the driver's semaphores and restores the default
 * root and transport limits.
 */
#include "tsp/tests/driver_token_fixture.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "runtime/process_mutex.h"
#include "tsp/driver_settings.h"
#include "vtoken/bytes.h"

namespace tsptest {

const std::array<uint8_t, 16> kTestKey = {0x40, 0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47,
                                          0x48, 0x49, 0x4A, 0x4B, 0x4C, 0x4D, 0x4E, 0x4F};

std::string HexOf(const uint8_t* data, size_t n) { return vtoken::to_hex(data, n); }

const uint8_t* Text(const char* s) { return reinterpret_cast<const uint8_t*>(s); }

vtoken::Fault ReplyFault(int ins, const std::string& hex, uint32_t times) {
  vtoken::Fault f;
  f.kind = vtoken::Fault::Kind::reply;
  f.ins = ins;
  f.reply = vtoken::from_hex(hex);
  f.remaining = times;
  return f;
}

vtoken::Fault UsbErrorFault(vtoken::UsbStage stage, int err, uint32_t times) {
  vtoken::Fault f;
  f.kind = vtoken::Fault::Kind::usb_error;
  f.stage = stage;
  f.value = err;
  f.remaining = times;
  return f;
}

void DriverTokenTest::SetUp() {
  ASSERT_EQ(mkdir(root_.File("conf").c_str(), 0700), 0);
  const std::string keyFile = root_.File("conf/tsp_kx31.key");
  std::string digits;
  char pair[3];
  // Each key byte becomes two uppercase digits through "%02X", and pair has room for both plus the
  // terminator; 16 bytes give 32 digits, and one newline follows.
  for (uint8_t b : kTestKey) {
    std::snprintf(pair, sizeof pair, "%02X", b);
    digits += pair;
  }
  qvtest::WriteFile(keyFile, digits + "\n");
  // The file is owner-only because the key loader refuses a file that group or others may read.
  ASSERT_EQ(chmod(keyFile.c_str(), 0600), 0);
  tsp::SetEnvRoot(root_.Path());
  tsp::TransportLimits limits = tsp::GetTransportLimits();
  // With no pause between retries, runs whose faults make the transport retry do not wait.
  limits.retryPauseMs = 0;
  tsp::SetTransportLimits(limits);
  // tokens_ stays empty until here, so Tokens() called before SetUp would dereference an empty
  // optional.
  tokens_.emplace(tokenDir_.Path());
  setenv(vtoken::kTokenDirVariable, tokenDir_.Path().c_str(), 1);
}

void DriverTokenTest::TearDown() {
  // The driver's semaphores of this test's namespace.
  our_test_namespace::CProcessMutex::ReMove("USB_FIND");
  for (const vtoken::TokenListing& t : Tokens().list()) {
    char lockName[16];
    // The name is the address, then the bus, three digits each: address 6 on bus 2 gives
    // "006:002".
    std::snprintf(lockName, sizeof lockName, "%03u:%03u", t.usb.address, t.usb.bus);
    our_test_namespace::CProcessMutex::ReMove(lockName);
  }
  unsetenv(vtoken::kTokenDirVariable);
  tsp::SetEnvRoot("");
  tsp::SetTransportLimits(tsp::TransportLimits{});
}

void DriverTokenTest::CreateToken(const std::string& name,
                                  const std::function<void(vtoken::CardImage&)>& adjustImage,
                                  const std::function<void(vtoken::TokenSetup&)>& adjustSpec) {
  vtoken::TokenSetup setup;
  setup.label = "Token " + name;
  setup.user_pin = vtoken::secret(kUserPin);
  setup.so_pin = vtoken::secret(kSoPin);
  setup.key_maintain = vtoken::secret(kTestKey);
  if (adjustSpec) adjustSpec(setup);
  vtoken::CardImage image = vtoken::provision(setup);
  // The transcript feeds Commands, and zero busy times keep the card's operations from delaying.
  // adjustImage runs afterwards, so a test can still override these settings.
  image.settings.transcript = true;
  image.settings.pso_busy_ms = 0;
  image.settings.generate_busy_ms = 0;
  if (adjustImage) adjustImage(image);
  Tokens().create(name, image, true);
}

std::string DriverTokenTest::DeviceId(const std::string& name) {
  for (const vtoken::TokenListing& t : Tokens().bus_tokens()) {
    if (t.name != name) continue;
    char id[16];
    // %c with 0 puts a NUL between the numbers: address 6 on bus 2 gives "006", NUL, "002", and n
    // counts all 7 bytes. Building the string from n keeps the NUL, which a C-string copy would
    // drop.
    const int n = std::snprintf(id, sizeof id, "%03u%c%03u", t.usb.address, 0, t.usb.bus);
    return std::string(id, size_t(n));
  }
  ADD_FAILURE() << "token " << name << " is not on the bus";
  return {};
}

OpenedDevice DriverTokenTest::Open(const std::string& name) {
  // The device is owned before OpenDevice runs, so the deleter closes and deletes it even when
  // opening fails.
  OpenedDevice device(new CUSBDeviceKX);
  const std::string id = DeviceId(name);
  EXPECT_EQ(device->OpenDevice(reinterpret_cast<const uint8_t*>(id.data()), uint32_t(id.size())),
            TSPR_OK);
  return device;
}

OpenedDevice DriverTokenTest::OpenInside(const std::string& name) {
  auto device = Open(name);
  EXPECT_EQ(device->ChangeToPKIApp(), TSPR_OK);
  // The transcript is cleared after entering the application, so Commands shows only what the test
  // itself sends.
  ClearTranscript(name);
  return device;
}

void DriverTokenTest::ArmFault(const std::string& name, const vtoken::Fault& fault) {
  Tokens().update(name, [&](vtoken::CardImage& image) { image.faults.push_back(fault); });
}

std::string DriverTokenTest::Transcript(const std::string& name) {
  return qvtest::ReadFile(Tokens().transcript_path(name));
}

std::vector<std::string> DriverTokenTest::Commands(const std::string& name) {
  std::vector<std::string> commands;
  std::istringstream lines(Transcript(name));
  std::string line;
  while (std::getline(lines, line))
    if (line.rfind("> ", 0) == 0) commands.push_back(line.substr(2));
  return commands;
}

void DriverTokenTest::ClearTranscript(const std::string& name) {
  unlink(Tokens().transcript_path(name).c_str());
}

}  // namespace tsptest
