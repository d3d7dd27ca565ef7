// The user PIN that token initialisation gives a token: a setting of the
// installation, never built in. It lives in "conf/qvp11.ini" under the
// environment root the daemon reports:
//
//   [TOKEN]
//   DEFAULT_USER_PIN=<8 ASCII digits>
#pragma once

#include <cstdint>
#include <string>

constexpr uint32_t DEFAULT_USER_PIN_LEN = 8;

// False, logged, when the file or the value is missing or the value is not
// eight digits.
bool ReadDefaultUserPin(const std::string& envRoot, uint8_t (&pin)[DEFAULT_USER_PIN_LEN]);
