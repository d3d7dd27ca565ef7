// The card's side of secure messaging on WRITE KEY: the command carries the
// record enciphered with two-key triple DES under the key-maintenance key,
// followed by a 4-byte retail MAC (ISO/IEC 9797-1 algorithm 3, padding
// method 2) over the header and the cryptogram, chained from the card's last
// challenge. Checked here with OpenSSL alone.
#pragma once

#include <array>
#include <cstdint>

#include "vtoken/bytes.h"

namespace vtoken {

struct OpenedMessage {
  enum class Status {
    ok,
    malformed,   // the body is not cryptogram blocks and a MAC
    bad_mac,     // the MAC does not match
    bad_length,  // the deciphered length byte runs past the cryptogram
  };
  Status status = Status::malformed;
  WipedBuffer record;            // the plaintext record
  bool zero_block_form = false;  // a plain zero block followed the cryptogram
};

// header: CLA INS P1 P2 L as sent; body: the L bytes after it; key: the
// 16-byte key-maintenance key.
OpenedMessage open_secure_message(const uint8_t header[5], const Bytes& body, const uint8_t* key,
                                  const std::array<uint8_t, 8>& challenge);

// The sender's side, for tests that drive a card: enciphers Lc ‖ record
// (padded when Lc + 1 is not a multiple of 8; otherwise followed by a block of
// plain zeros when `zero_block` is set) and appends the MAC. Returns the whole
// command CLA INS P1 P2 L body.
Bytes seal_secure_message(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2, const Bytes& record,
                          const uint8_t* key, const std::array<uint8_t, 8>& challenge, bool zero_block = false);

}  // namespace vtoken
