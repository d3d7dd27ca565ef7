// DES, two-key triple-DES and the 4-byte MACs of secure messaging.
//
// Keys are raw bytes: 8 for single DES, 16 (K1 then K2) for two-key triple
// DES. Padding is ISO/IEC 9797-1 method 2 (80 then 00 up to a block).
// The functions trust their callers on buffer sizes within the limits below,
// and report a cipher failure through their result.
#pragma once

#include <stdint.h>

enum : int {
  DES_BLOCK = 8,
  DES_ENC_MAX = 128,         // padded input of DesEnc
  TRIPLE_DES_ENC_MAX = 256,  // padded input of TripleDesEnc
  MAC_DATA_MAX = 255,        // data of mac_des and mac_3des
};

// One DES block (FIPS 46-3). False when the cipher is unavailable.
bool endes(const uint8_t in[8], const uint8_t key[8], uint8_t out[8]);
bool undes(const uint8_t in[8], const uint8_t key[8], uint8_t out[8]);

// Appends 80 00.. to len bytes of buf up to the next multiple of 8 (at least
// one byte); buf must have room for 8 more bytes.
void pad80(uint8_t* buf, int* len);

// ECB encipherment; the input is padded only when its length is not a
// multiple of 8. Input and output may overlap. Return the number of bytes
// written (the padded length), 0 on a failure or a length beyond the limit.
int DesEnc(uint8_t* out, const uint8_t* in, int len, const uint8_t key[8]);
int TripleDesEnc(uint8_t* out, const uint8_t* in, int len, const uint8_t key[16]);

// ISO/IEC 9797-1 MAC algorithm 1 (single DES) and 3 (retail MAC with K1, K2),
// padding method 2, chaining from iv, truncated to 4 bytes. Return 1, or 0 on
// a failure or a length beyond the limit.
int mac_des(const uint8_t key[8], const uint8_t iv[8], const uint8_t* data, uint8_t mac[4],
            int len);
int mac_3des(const uint8_t key[16], const uint8_t iv[8], const uint8_t* data, uint8_t mac[4],
             int len);
