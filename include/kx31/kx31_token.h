// Identity of the Okyra7400 KX31 token family, shared by the token driver
// (tsp_kx31), the slot-monitor plug-in and the virtual token: USB ids and
// vendor requests, the provider id that binds plug-in and driver, and the ATR.
#pragma once

#include <stdint.h>

// USB device descriptor of a KX31 token.
enum : uint16_t {
  KX31_USB_VENDOR_ID = 0x2A5C,
  KX31_USB_PRODUCT_ID = 0x0802,
};

// The token's vendor requests on the control pipe (bRequest), all with wValue
// and wIndex 0: a command APDU goes out with SEND_APDU, GET_STATUS answers one
// status byte until the token is no longer busy, GET_RESPONSE fetches the
// response APDU, and GET_ATR resets the card and reads its ATR.
enum : uint8_t {
  KX31_REQ_GET_RESPONSE = 0x81,
  KX31_REQ_SEND_APDU = 0x82,
  KX31_REQ_GET_ATR = 0x83,
  KX31_REQ_GET_STATUS = 0xA0,
};
// bmRequestType of the requests: vendor, device, host to token or back.
enum : uint8_t {
  KX31_REQ_TYPE_OUT = 0x40,
  KX31_REQ_TYPE_IN = 0xC0,
};
// The GET_STATUS byte.
enum : uint8_t {
  KX31_STATUS_READY = 0x00,
  KX31_STATUS_BUSY = 0x80,
};

// Provider id of the driver (_TSP_LIB_INFO::ID) and module id of the
// slot-monitor plug-in: the daemon binds the driver only when they are equal.
inline constexpr uint8_t KX31_PROVIDER_ID[16] = {'O', 'K', 'Y', 'R', 'A', '7', '4', '0',
                                                 '0', 'K', 'X', '3', '1', 'T', 'S', 'P'};

// The 17 ATR bytes of a KX31 token. Byte 7 is the card-OS version (0x21 is
// version 2.1); bytes 15 and 16 vary between tokens of the family.
enum : uint32_t {
  KX31_ATR_LEN = 17,
  KX31_ATR_VERSION_INDEX = 7,
};
inline constexpr uint8_t KX31_ATR[KX31_ATR_LEN] = {0x3B, 0x9F, 0x95, 0x81, 0x31, 0xFE, 0x9F,
                                                   0x21, 0x4B, 0x58, 0x33, 0x31, 0x4F, 0x4B,
                                                   0x59, 0x00, 0x00};

// The ATR form the driver reports and the daemon matches: a zero byte followed
// by the 17 ATR bytes. The mask covers every fixed byte; the version and the
// per-token bytes are free.
enum : uint32_t { KX31_ATR_FORM_LEN = 18 };
inline constexpr uint8_t KX31_ATR_FORM_MASK[KX31_ATR_FORM_LEN] = {
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00,
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00};
