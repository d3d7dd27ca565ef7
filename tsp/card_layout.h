// The KX31 card as the driver sees it: the PKI application and its files.
#pragma once

#include <stddef.h>
#include <stdint.h>

// The PKI application's AID (9 bytes), sent as 16 bytes with zeros after it.
inline constexpr uint8_t PKIAID[16] = {0xA0, 0x00, 0x00, 0x00, 0x03, 0x86, 0x98, 0x07,
                                       0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};

// Elementary files of the PKI application.
inline constexpr uint8_t EF_LABEL[2] = {0xA0, 0x03};         // 32 bytes
inline constexpr uint8_t EF_PIN_COUNTERS[2] = {0xA0, 0x05};  // 4 bytes

enum : size_t {
  LABEL_SIZE = 32,
  PIN_COUNTERS_SIZE = 4,  // SO max, SO left, user max, user left
  MECHANISM_LIST_SIZE = 96,
};
