// An independent DES computation for the tests: OpenSSL's DES-EDE3 in CBC
// and ECB modes, driven directly, never through the driver's own code.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "tsp/tests/test_bytes.h"

namespace oracle {

inline Bytes Ede3(const char* name, const Bytes& key24, const Bytes& iv, const Bytes& in,
                  bool encrypt) {
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, name, nullptr);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  Bytes out(in.size() + 16);
  int len = 0;
  EVP_CipherInit_ex2(ctx, cipher, key24.data(), iv.empty() ? nullptr : iv.data(), encrypt,
                     nullptr);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EVP_CipherUpdate(ctx, out.data(), &len, in.data(), int(in.size()));
  out.resize(size_t(len));
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(cipher);
  return out;
}

inline Bytes KeyOf(const Bytes& k1, const Bytes& k2) {
  Bytes key = k1;
  key.insert(key.end(), k2.begin(), k2.end());
  key.insert(key.end(), k1.begin(), k1.end());
  return key;
}

// Single DES of one or more blocks (ECB).
inline Bytes Des(const Bytes& key, const Bytes& in, bool encrypt = true) {
  return Ede3("DES-EDE3-ECB", KeyOf(key, key), {}, in, encrypt);
}

// Two-key triple DES, ECB encipherment.
inline Bytes Des3(const Bytes& key16, const Bytes& in, bool encrypt = true) {
  return Ede3("DES-EDE3-ECB", KeyOf(Bytes(key16.begin(), key16.begin() + 8),
                                    Bytes(key16.begin() + 8, key16.end())),
              {}, in, encrypt);
}

inline Bytes Pad80(Bytes data) {
  data.push_back(0x80);
  while (data.size() % 8 != 0) data.push_back(0x00);
  return data;
}

// ISO/IEC 9797-1 MAC algorithm 3 (retail MAC), padding method 2, 4 bytes.
inline Bytes RetailMac(const Bytes& key16, const Bytes& iv, const Bytes& data) {
  const Bytes k1(key16.begin(), key16.begin() + 8), k2(key16.begin() + 8, key16.end());
  const Bytes cbc = Ede3("DES-EDE3-CBC", KeyOf(k1, k1), iv, Pad80(data), true);
  Bytes last(cbc.end() - 8, cbc.end());
  last = Des(k1, Des(k2, last, false));
  return Bytes(last.begin(), last.begin() + 4);
}

// ISO/IEC 9797-1 MAC algorithm 1 with single DES, padding method 2, 4 bytes.
inline Bytes CbcMac(const Bytes& key8, const Bytes& iv, const Bytes& data) {
  const Bytes cbc = Ede3("DES-EDE3-CBC", KeyOf(key8, key8), iv, Pad80(data), true);
  return Bytes(cbc.end() - 8, cbc.end() - 4);
}

}  // namespace oracle
