// A command APDU before serialisation, and its plain serialisation.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "runtime/wiped_buffer.h"

// The data may be a PIN block or key material: they are wiped with the
// command, which is never copied. Making one throws std::bad_alloc when its
// data cannot be had.
struct APDU {
  uint8_t CLA = 0;
  uint8_t INS = 0;
  uint8_t P1 = 0;
  uint8_t P2 = 0;
  uint8_t Lc = 0;  // number of data bytes used; 0 for none
  WipedBuffer data{size_t{256}};
  uint8_t Le = 0;  // expected response length; 0 for none
};

enum : size_t {
  APDU_COMMAND_BUFFER = 300,  // serialised command buffer
  APDU_MAX_PLAIN = 261,       // header, Lc, 255 data bytes, Le
  APDU_RESPONSE_BUFFER = 258, // up to 256 response bytes and SW1 SW2
};

// Status words the driver tells apart. Besides 9000, a command's answer is
// the card's verdict only where listed here; any other status word, and an
// exchange that failed, is the card failing the command (TSPR_DEVICE_ERROR):
//   VERIFY and CHANGE REFERENCE DATA: 63Cx and 6983 (pin_block.h);
//   the selection of the PKI application: 6A82, no such application
//   (TSPR_NOT_IN_PKI_APP);
//   the private-key operation: 6A80, a block the key does not take
//   (TSPR_DATA_INVALID);
//   WRITE KEY: 6A88, no room for the key (TSPR_KEY_NOT_FOUND); the public
//   key's read: 6A88, no key there;
//   the OEM identity: 6D00, none (zeros).
enum : uint16_t {
  SW_EXCHANGE_FAILED = 0x0000,
  SW_SUCCESS = 0x9000,
  SW_SM_BUILD_FAILED = 0x6988,
  SW_PIN_BLOCKED = 0x6983,
  SW_WRONG_PIN = 0x63C0,  // the tries left in the low nibble
  SW_WRONG_DATA = 0x6A80,
  SW_KEY_NOT_FOUND = 0x6A88,
  SW_FILE_NOT_FOUND = 0x6A82,
  SW_INS_NOT_SUPPORTED = 0x6D00,
};

// Plain serialisation (ISO/IEC 7816-4 cases 1 to 4) into out, which holds
// APDU_COMMAND_BUFFER bytes. Returns the number of bytes to send.
uint16_t SerializePlainApdu(const APDU& apdu, uint8_t* out);
