/* What a management tool hands the module to initialise a token's private
 * area (format it, and create its PKI application): a C record in the
 * caller's memory with the natural layout of the platform. The module copies
 * each field into the daemon's request (slot_requests.h,
 * INIT_TOKEN_PRI_REQUEST); the blocks stay the caller's. */
#pragma once

#include <stdint.h>

typedef struct INIT_TOKEN_PRI_PARAM {
  /* 1: format only; above 1: format and create the PKI application. */
  uint8_t ucMode;
  /* Block 3 of the request: the PKI application's token name. */
  const uint8_t* pLabel;
  uint32_t ulLabelLen;
  /* The PKI application's two byte parameters (PIN retry limits). */
  uint8_t ucAppParam1;
  uint8_t ucAppParam2;
  /* Block 1: the SO PIN. */
  const uint8_t* pSOPin;
  uint32_t ulSOPinLen;
  /* Block 2: the user PIN. */
  const uint8_t* pUserPin;
  uint32_t ulUserPinLen;
  /* The PKI application's two 32-bit parameters (area sizes). */
  uint32_t ulAppSize1;
  uint32_t ulAppSize2;
  /* The name the token gets when it is formatted: at most 32 bytes. */
  const uint8_t* pTokenName;
  uint32_t ulTokenNameLen;
  /* Its low 5 bits end the date word of the token id. */
  uint32_t ulIdTail;
} INIT_TOKEN_PRI_PARAM;
