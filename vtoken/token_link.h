// One opened virtual token (behind a usb_dev_handle): the KX31's four vendor
// requests on the control pipe and the exchange state machine behind them,
//   idle --SEND_APDU--> busy --(busy time over)--> ready --GET_RESPONSE--> idle
// with GET_STATUS answering 0x80 while busy, and GET_ATR resetting the card.
// Every transfer locks the token's image, re-reads it when another process
// changed it, applies the faults armed on it and saves what changed.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>

#include "vtoken/card_os.h"
#include "vtoken/image_lock.h"
#include "vtoken/token_directory.h"

namespace vtoken {

class TokenLink {
 public:
  TokenLink(TokenDirectory directory, std::string name, UsbIdentity identity);

  // What usb_open does to the token: false when it is gone or an armed fault
  // refuses the open.
  bool open();
  // A control transfer: bytes moved, or a negative errno as libusb 0.1 gives.
  int control(int request_type, int request, int value, int index, uint8_t* data, int size);
  // A bus reset: the card resets as on GET_ATR.
  int reset();
  // The text of the last failure of this link.
  const std::string& last_error() const { return last_error_; }

 private:
  using Clock = std::chrono::steady_clock;
  enum class State { idle, busy, ready };

  template <class Step>
  int with_image(Step step);
  int transfer(CardImage& image, const Transcript& transcript, UsbStage stage, int value, int index,
               uint8_t* data, int size, bool& changed, bool& pull_out);
  int send(CardImage& image, const Transcript& transcript, const Fault* fault, const uint8_t* data, int size,
           bool& changed);
  int status(const CardImage& image, const Transcript& transcript, const Fault* fault, uint8_t* data, int size);
  int response(const CardImage& image, const Transcript& transcript, const Fault* fault, uint8_t* data, int size);
  int atr(const CardImage& image, const Transcript& transcript, const Fault* fault, uint8_t* data, int size);
  // busy -> ready once the busy time is over and no hold is left armed
  void settle(const CardImage& image);
  void drop_answer();

  TokenDirectory directory_;
  std::string name_;
  UsbIdentity identity_;
  std::mutex mutex_;
  std::optional<CardImage> image_;  // the image as last read or saved
  HeldFile image_file_;             // the file it was read from or saved to
  bool gone_ = false;
  CardOs card_;
  State state_ = State::idle;
  Clock::time_point ready_at_;
  bool busy_forever_ = false;
  bool busy_held_ = false;  // until the image holds no armed hold
  WipedBuffer answer_;  // may be a secret
  std::string last_error_;
};

}  // namespace vtoken
