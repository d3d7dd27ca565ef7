// The user PIN that token initialisation gives a token: a setting of the
// installation, never built in. It lives in "conf/qvp11.ini" under the
// environment root the daemon reports:
//
//   [TOKEN]
//   DEFAULT_USER_PIN=<8 ASCII digits>
#pragma once

#include <cstdint>
#include <string>

#include "runtime/wiped_buffer.h"

constexpr uint32_t DEFAULT_USER_PIN_LEN = 8;

// The PIN's eight digits into pin. False, logged, when the file or the value
// is missing or the value is not eight digits (or no memory is left).
bool ReadDefaultUserPin(const std::string& envRoot, WipedBuffer& pin);
