// Faults a test arms on a virtual token: each one changes what the next
// matching USB transfer or command does, then is used up.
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
    busy = 3,            // the next command stays busy `value` ms (-1: for ever)
    reply = 4,           // the next command with INS `ins` is answered `reply`, unprocessed
    remove = 5,          // the token is pulled out at that transfer
  };
  static constexpr int kAnyIns = -1;
  static constexpr int32_t kForever = -1;

  Kind kind = Kind::usb_error;
  UsbStage stage = UsbStage::any;
  int ins = kAnyIns;
  int32_t value = 0;
  Bytes reply;
  uint32_t remaining = 1;  // uses left; 0 means every time

  bool operator==(const Fault& other) const;
};

// The text form used by the command-line tool and by `describe`:
//   error:STAGE:ERRNO[:COUNT]   short:STAGE:BYTES[:COUNT]
//   busy:MS|forever[:COUNT]     reply:INS|*:HEX[:COUNT]     remove:STAGE
// STAGE is any, open, send, status, response or atr; COUNT is a number or
// "always". Throws std::invalid_argument with the reason.
Fault parse_fault(const std::string& text);
std::string describe(const Fault& fault);

const char* stage_name(UsbStage stage);

}  // namespace vtoken
