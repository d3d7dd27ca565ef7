// Faults a test arms on a virtual token: each one changes what the next
// matching USB transfer or command does, then is used up. A fault with a
// trigger waits for the k-th command of a given INS sent to the card (the
// k-th UPDATE BINARY, say) and is armed at that command's send.
#pragma once

#include <cstdint>
#include <string>

#include "vtoken/bytes.h"

namespace vtoken {

// The step of the USB protocol a fault applies to.
enum class UsbStage : uint8_t { any = 0, open = 1, send = 2, status = 3, response = 4, atr = 5 };

struct Fault {
  enum class Kind : uint8_t {
    usb_error = 1,       // the transfer fails with -value (e.g. 6, the transient ENXIO)
    short_transfer = 2,  // the transfer moves only `value` bytes
    busy = 3,            // the next command stays busy `value` ms (kForever, kHold)
    reply = 4,           // the next command with INS `ins` is answered `reply`, unprocessed
    remove = 5,          // the token is pulled out at that transfer
  };
  static constexpr int kAnyIns = -1;
  static constexpr int kNoTrigger = -1;
  // Busy until the card is reset.
  static constexpr int32_t kForever = -1;
  // Busy until no armed hold is left on the token (the faults are cleared).
  static constexpr int32_t kHold = -2;

  Kind kind = Kind::usb_error;
  UsbStage stage = UsbStage::any;
  int ins = kAnyIns;
  int32_t value = 0;
  Bytes reply;
  uint32_t remaining = 1;  // uses left; 0 means every time
  // The trigger: the fault is armed when the `trigger_writes`-th command with
  // INS `trigger_ins` from now is sent to the card; kNoTrigger: armed now.
  int trigger_ins = kNoTrigger;
  uint32_t trigger_writes = 0;

  bool has_trigger() const { return trigger_ins != kNoTrigger; }
  // Armed and holding any command it catches busy.
  bool holds() const { return kind == Kind::busy && value == kHold && !has_trigger(); }
  bool operator==(const Fault& other) const;
};

// The text form used by the command-line tool and by `describe`:
//   error:STAGE:ERRNO[:COUNT]   short:STAGE:BYTES[:COUNT]
//   busy:MS|forever[:COUNT]     busy:hold
//   reply:INS|*:HEX[:COUNT]     remove:STAGE
// STAGE is any, open, send, status, response or atr; COUNT is a number or
// "always". An error, a removal, a busy fault or a reply may end in a trigger,
// "@INS#K": armed at the K-th command with that INS (hex) sent to the card
// from now, e.g. "remove:status@D6#3". At the send stage the command never
// reaches the card; at the status or response stage the card has run it and
// its answer is lost; busy holds it after the card ran it; a reply answers
// it in the card's place when their INS match. A triggered error or removal
// takes the send, status or response stage. Throws
// std::invalid_argument with the reason.
Fault parse_fault(const std::string& text);
std::string describe(const Fault& fault);

const char* stage_name(UsbStage stage);

}  // namespace vtoken
