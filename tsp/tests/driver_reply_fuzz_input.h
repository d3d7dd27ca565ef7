// One fuzz input for the token driver's reading of token replies: a script
// of driver operations and of what the token answers on the USB control
// pipe. Shared by the bounded fuzz test and the libFuzzer target, which link
// the USB stand-in of driver_reply_fuzz_input.cpp instead of a libusb.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The device id of the one token on the stand-in's bus.
extern const uint8_t kFuzzDeviceId[7];
// The driver's lock names the caller removes at its end.
std::vector<std::string> DriverReplyFuzzLocks();

// The driver opens the token, then runs operations while bytes last, each
// chosen by one byte (see the operation table in the source). Every control
// transfer the driver makes takes its answer from the same bytes, in order:
//   - one byte c: c >= 0xF0 fails the transfer with -(c - 0xF0) (0xF6 is the
//     transient error the driver repeats); otherwise
//   - sending a command succeeds; a status read answers c (0x80: busy);
//   - a response or ATR read answers the next min(c, room) bytes.
// A transfer after the last byte fails. False, with the reason, when an
// operation reports more output than its room or writes outside its buffer
// (the sanitizers see that too).
bool RunDriverReplyFuzzInput(const uint8_t* pData, size_t size, std::string* pWhy);
