/*
 * Shared helpers for the virtual token tests: hex and status-word parsing, a byte-pattern matcher,
 * and gtest name building. Card drives a libusb 0.1 handle through the vendor request sequence
 * SEND_APDU, then polling GET_STATUS while busy, then GET_RESPONSE, and builds challenge-based
 * secure messaging writes on top of it. VirtualTokenTest points kTokenDirVariable at a fresh
 * directory in SetUp, which must run before create_token, device or open. open needs the token to
 * be on the bus and returns null otherwise.
 */
#include "vtoken/tests/virtual_token_fixture.h"

#include <kx31/kx31_token.h>
#include <stdlib.h>

#include <cctype>
#include <cstdio>
#include <sstream>
#include <thread>

#include "tests/support/deadline.h"
#include "vtoken/secure_messaging.h"

namespace vtoken::testing {

// create_token provisions this key as key_maintain on every token, so commands sealed with it
// carry a MAC the card accepts.
const std::array<uint8_t, 16> kTestKey = {0x40, 0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47,
                                          0x48, 0x49, 0x4A, 0x4B, 0x4C, 0x4D, 0x4E, 0x4F};

Bytes hex(const std::string& text) { return from_hex(text); }

// Capitalises the first letter of each alphanumeric run and drops everything else, keeping later
// letters as they are. For example, "a MAC that does not match" becomes "AMACThatDoesNotMatch".
std::string test_name(const std::string& what) {
  std::string name;
  bool upper = true;
  for (char c : what) {
    if (std::isalnum(static_cast<unsigned char>(c))) {
      name += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
      upper = false;
    } else {
      upper = true;
    }
  }
  return name;
}

uint16_t sw(const Bytes& response) {
  // The last two bytes read big-endian, so an answer ending 61 08 gives 0x6108. An answer shorter
  // than two bytes gives 0.
  return response.size() < 2 ? 0 : static_cast<uint16_t>(response[response.size() - 2] << 8 | response.back());
}

Bytes data_of(const Bytes& response) {
  return response.size() < 2 ? Bytes{} : Bytes(response.begin(), response.end() - 2);
}

::testing::AssertionResult Matches(const char*, const char* bytes_expr, const std::string& pattern,
                                   const Bytes& bytes) {
  std::istringstream tokens(pattern);
  std::string token;
  size_t i = 0;
  bool ok = true;
  while (tokens >> token) {
    // Each token matches exactly one byte, and ".." matches any byte. Both the pattern and the
    // bytes running out early count as a mismatch, so "90 .." matches only a two-byte answer
    // starting 0x90.
    if (i >= bytes.size() || (token != ".." && from_hex(token) != Bytes{bytes[i]})) ok = false;
    ++i;
  }
  if (ok && i == bytes.size()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << bytes_expr << " is " << to_hex(bytes) << ", expected " << pattern;
}

Bytes Card::atr() {
  uint8_t buffer[255];
  int n = usb_control_msg(handle_, KX31_REQ_TYPE_IN, KX31_REQ_GET_ATR, 0, 0, reinterpret_cast<char*>(buffer),
                          sizeof buffer, 1000);
  // A failed GET_ATR is recorded as a test failure but returns an empty result rather than
  // aborting the test.
  if (n < 0) ADD_FAILURE() << "GET_ATR failed: " << n;
  return n < 0 ? Bytes{} : Bytes(buffer, buffer + n);
}

int Card::control(int request_type, int request, uint8_t* data, int size, int value) {
  // `value` goes into wValue, wIndex is always 0, and every transfer has a 1000 ms timeout.
  return usb_control_msg(handle_, request_type, request, value, 0, reinterpret_cast<char*>(data), size, 1000);
}

Bytes Card::transmit(const Bytes& command) {
  // The command is copied because usb_control_msg takes a non-const buffer.
  Bytes out = command;
  int sent = control(KX31_REQ_TYPE_OUT, KX31_REQ_SEND_APDU, out.data(), static_cast<int>(out.size()));
  if (sent != static_cast<int>(out.size())) {
    ADD_FAILURE() << "SEND_APDU gave " << sent;
    return {};
  }
  const auto deadline = std::chrono::steady_clock::now() + qvtest::kWaitDeadline;
  for (;;) {
    uint8_t status = 0;
    int n = control(KX31_REQ_TYPE_IN, KX31_REQ_GET_STATUS, &status, 1);
    if (n != 1) {
      ADD_FAILURE() << "GET_STATUS gave " << n;
      return {};
    }
    if (status != KX31_STATUS_BUSY) break;
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "the card is still busy after " << qvtest::kWaitDeadline.count() << " ms";
      return {};
    }
    // Polls every millisecond until the card leaves BUSY or qvtest::kWaitDeadline passes.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  uint8_t response[258];
  int n = control(KX31_REQ_TYPE_IN, KX31_REQ_GET_RESPONSE, response, sizeof response);
  // Any usable answer carries at least the two status bytes.
  if (n < 2) {
    ADD_FAILURE() << "GET_RESPONSE gave " << n;
    return {};
  }
  return Bytes(response, response + n);
}

void Card::select_file(uint16_t fid) {
  // The application is selected by its AID first, then the file by its id, high byte first. A
  // failed ASSERT returns from this function only, so callers should check for a fatal failure
  // afterwards.
  ASSERT_EQ(sw(transmit("00 A4 04 00 10 A0 00 00 00 03 86 98 07 03 00 00 00 00 00 00 00")), 0x9000);
  Bytes select = hex("00 A4 00 00 02");
  select.push_back(static_cast<uint8_t>(fid >> 8));
  select.push_back(static_cast<uint8_t>(fid));
  ASSERT_EQ(sw(transmit(select)), 0x9000);
}

std::array<uint8_t, 8> Card::challenge() {
  Bytes r = transmit("00 84 00 00 08");
  std::array<uint8_t, 8> c{};
  EXPECT_EQ(sw(r), 0x9000);
  // An answer of the wrong size leaves the challenge all zeros, which the card then refuses.
  if (r.size() == 10) std::copy(r.begin(), r.begin() + 8, c.begin());
  return c;
}

Bytes Card::write_key(uint8_t type, uint8_t kid, const Bytes& record, const std::array<uint8_t, 16>& key) {
  // The challenge is fetched right before the sealed command and nothing runs in between, since
  // any intervening command would void it.
  std::array<uint8_t, 8> c = challenge();
  return transmit(seal_secure_message(0x84, 0xF4, type, kid, record, key.data(), c));
}

void VirtualTokenTest::SetUp() {
  root_.emplace();
  directory_.emplace(root_->File("tokens"));
  // The virtual bus finds its token images through this variable.
  setenv(kTokenDirVariable, directory_->path().c_str(), 1);
}

void VirtualTokenTest::TearDown() {
  // The variable is cleared before the directory is removed, so it never names a directory that is
  // gone.
  unsetenv(kTokenDirVariable);
  root_.reset();
}

void VirtualTokenTest::create_token(const std::string& name, const std::function<void(TokenSetup&)>& adjust_spec,
                                    const std::function<void(CardImage&)>& adjust_image) {
  TokenSetup setup;
  setup.label = name;
  setup.user_pin = vtoken::secret(kUserPin);
  setup.so_pin = vtoken::secret(kSoPin);
  setup.key_maintain = vtoken::secret(kTestKey);
  if (adjust_spec) adjust_spec(setup);
  // Defaults are applied first, then adjust_spec, then provisioning, then zeroed busy times, and
  // adjust_image comes last so a test can restore any of them.
  CardImage image = provision(setup);
  image.settings.pso_busy_ms = 0;  // tests that need a busy card say so
  image.settings.generate_busy_ms = 0;
  if (adjust_image) adjust_image(image);
  tokens().create(name, image, true);
}

struct usb_device* VirtualTokenTest::device(const std::string& name) {
  // Rescanning makes tokens created since the last scan show up on the bus.
  usb_find_busses();
  usb_find_devices();
  UsbIdentity usb = image(name).usb;
  char filename[8], dirname[8];
  // Records are matched by three-digit names, so bus 1 address 2 is found as "001"/"002".
  std::snprintf(filename, sizeof filename, "%03u", usb.address);
  std::snprintf(dirname, sizeof dirname, "%03u", usb.bus);
  for (usb_bus* bus = usb_get_busses(); bus; bus = bus->next)
    for (struct usb_device* dev = bus->devices; dev; dev = dev->next)
      if (std::string(dev->filename) == filename && std::string(bus->dirname) == dirname) return dev;
  ADD_FAILURE() << "token " << name << " is not on the bus";
  return nullptr;
}

std::unique_ptr<Card> VirtualTokenTest::open(const std::string& name) {
  struct usb_device* dev = device(name);
  usb_dev_handle* handle = dev ? usb_open(dev) : nullptr;
  if (!handle) {
    ADD_FAILURE() << "cannot open token " << name << ": " << usb_strerror();
    return nullptr;
  }
  auto card = std::make_unique<Card>(handle);
  // Opening also claims interface 0 and reads the ATR, expecting 17 bytes, so every Card starts
  // after a reset.
  EXPECT_EQ(usb_claim_interface(handle, 0), 0);
  EXPECT_EQ(card->atr().size(), 17u);
  return card;
}

std::string VirtualTokenTest::read_transcript(const std::string& name) {
  return qvtest::ReadFile(tokens().transcript_path(name));
}

}  // namespace vtoken::testing
