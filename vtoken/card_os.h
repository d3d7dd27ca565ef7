// The KX31 card operating system: one session of it (what the card holds in
// RAM between resets: current selection, verified PINs, the last challenge,
// the security environment, an answer waiting for GET RESPONSE) working on
// the persistent card image.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "vtoken/apdu.h"
#include "vtoken/card_image.h"
#include "vtoken/transcript.h"

namespace vtoken {

struct CardAnswer {
  WipedBuffer response;        // data followed by SW1 SW2; data may be a secret
  uint32_t busy_ms = 0;        // how long the card computes before the answer is ready
  bool image_changed = false;  // the persistent state changed and must be saved
};

// A command as the transcript shows it: PIN blocks hidden.
std::string command_for_transcript(const uint8_t* bytes, size_t size);

class CardOs {
 public:
  // Back to the state after a reset: master file selected, nothing verified,
  // no challenge, no security environment, no answer held.
  void reset();
  CardAnswer process(CardImage& image, const uint8_t* command, size_t size, const Transcript& transcript);

 private:
  struct Exchange;
  void dispatch(Exchange& x, const CommandApdu& a);
  void select(Exchange& x, const CommandApdu& a);
  void read_binary(Exchange& x, const CommandApdu& a);
  void update_binary(Exchange& x, const CommandApdu& a);
  void verify(Exchange& x, const CommandApdu& a);
  void change_reference_data(Exchange& x, const CommandApdu& a);
  void get_challenge(Exchange& x, const CommandApdu& a);
  void write_key(Exchange& x, const CommandApdu& a);
  void read_serial(Exchange& x, const CommandApdu& a);
  void read_oem_id(Exchange& x, const CommandApdu& a);
  void read_public_key(Exchange& x, const CommandApdu& a);
  void manage_security_environment(Exchange& x, const CommandApdu& a);
  void generate_key_pair(Exchange& x, const CommandApdu& a);
  void private_key_operation(Exchange& x, const CommandApdu& a);
  void get_response(Exchange& x, const CommandApdu& a);

  void answer_data(Exchange& x, const uint8_t* data, size_t size);
  void answer_data(Exchange& x, const Bytes& data) { answer_data(x, data.data(), data.size()); }
  void hold(Exchange& x, const uint8_t* data, size_t size, bool is_secret);
  bool key_use_allowed(Exchange& x);

  bool pki_selected_ = false;
  std::optional<uint16_t> current_ef_;
  bool user_verified_ = false;
  bool so_verified_ = false;
  std::optional<std::array<uint8_t, 8>> challenge_;
  std::optional<uint8_t> generation_kid_;
  std::optional<uint8_t> private_kid_;
  WipedBuffer held_;  // an answer waiting for GET RESPONSE
  bool held_secret_ = false;
};

}  // namespace vtoken
