// Tests of the virtual token through the libusb 0.1 calls alone: a private
// token directory per test, tokens made from a setup, and a card reached over
// the four vendor requests as a driver reaches it.
#pragma once

#include <gtest/gtest.h>
#include <usb.h>

#include <functional>
#include <string>

#include "tests/support/temp_dir.h"
#include "vtoken/provisioning.h"
#include "vtoken/token_directory.h"

namespace vtoken::testing {

// The key-maintenance key of the test tokens.
extern const std::array<uint8_t, 16> kTestKey;
constexpr const char* kUserPin = "user-pin-1";
constexpr const char* kSoPin = "so-pin-12";

Bytes hex(const std::string& text);
// A case description as a test name: "read the label" -> "ReadTheLabel".
std::string test_name(const std::string& what);
uint16_t sw(const Bytes& response);
Bytes data_of(const Bytes& response);

// Matches bytes against hex with ".." for any byte ("61 .." or "40 00 90 00").
::testing::AssertionResult Matches(const char* pattern_expr, const char* bytes_expr, const std::string& pattern,
                                   const Bytes& bytes);

// An opened token: commands go out as SEND_APDU, GET_STATUS until ready,
// GET_RESPONSE, exactly as on the wire (no GET RESPONSE is added for 61xx).
class Card {
 public:
  explicit Card(usb_dev_handle* handle) : handle_(handle) {}
  Card(const Card&) = delete;
  ~Card() { usb_close(handle_); }
  usb_dev_handle* handle() const { return handle_; }

  Bytes atr();  // GET_ATR, which also resets the card
  Bytes transmit(const Bytes& command);
  Bytes transmit(const std::string& command) { return transmit(hex(command)); }
  // Selects the PKI application and one of its files.
  void select_file(uint16_t fid);
  std::array<uint8_t, 8> challenge();
  // WRITE KEY of `record` under secure messaging with a fresh challenge.
  Bytes write_key(uint8_t type, uint8_t kid, const Bytes& record,
                  const std::array<uint8_t, 16>& key = kTestKey);
  // Raw transfers for tests of the USB protocol itself.
  int control(int request_type, int request, uint8_t* data, int size, int value = 0);

 private:
  usb_dev_handle* handle_;
};

class VirtualTokenTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  TokenDirectory& tokens() { return *directory_; }
  // Creates and inserts a token; `adjust` changes the setup or the image first.
  void create_token(const std::string& name, const std::function<void(TokenSetup&)>& adjust_spec = {},
                    const std::function<void(CardImage&)>& adjust_image = {});
  CardImage image(const std::string& name) { return tokens().read(name); }
  // Rescans the bus and finds the device record of a token.
  struct usb_device* device(const std::string& name);
  // Opens a token and resets it with GET_ATR.
  std::unique_ptr<Card> open(const std::string& name);
  std::string read_transcript(const std::string& name);

 private:
  std::optional<qvtest::TempDir> root_;
  std::optional<TokenDirectory> directory_;
};

}  // namespace vtoken::testing
