#include "tsp/des_mac.h"

#include <openssl/evp.h>

#include <cstring>

#include "runtime/wiped_buffer.h"
#include "tsp/openssl_context.h"

namespace {

// DES-EDE3 of the default provider does single DES with K|K|K and two-key
// triple DES with K1|K2|K1, so the legacy provider is never needed. It is
// fetched once from the driver's own library context.
class Ede3Cipher {
 public:
  static EVP_CIPHER* Get() {
    static Ede3Cipher instance;
    return instance.m_cipher;
  }
  ~Ede3Cipher() { EVP_CIPHER_free(m_cipher); }

 private:
  Ede3Cipher() : m_cipher(EVP_CIPHER_fetch(DriverLibCtx(), "DES-EDE3-ECB", nullptr)) {}

  EVP_CIPHER* m_cipher;
};

// One key set up for one operation: its schedule is made once, and every
// block of the operation goes through it. Freeing the context wipes the
// schedule.
class KeySchedule {
 public:
  // Single DES under k1 (k2 null) or two-key triple DES under k1, k2.
  KeySchedule(const uint8_t k1[8], const uint8_t* k2, bool encrypt) : m_ctx(EVP_CIPHER_CTX_new()) {
    WipedBuffer key24(24);
    std::memcpy(key24.Data(), k1, 8);
    std::memcpy(key24.Data() + 8, k2 != nullptr ? k2 : k1, 8);
    std::memcpy(key24.Data() + 16, k1, 8);
    m_ok = m_ctx != nullptr && Ede3Cipher::Get() != nullptr &&
           EVP_CipherInit_ex2(m_ctx, Ede3Cipher::Get(), key24.Data(), nullptr, encrypt ? 1 : 0, nullptr) == 1 &&
           EVP_CIPHER_CTX_set_padding(m_ctx, 0) == 1;
  }
  ~KeySchedule() { EVP_CIPHER_CTX_free(m_ctx); }
  KeySchedule(const KeySchedule&) = delete;
  KeySchedule& operator=(const KeySchedule&) = delete;

  // One 8-byte block; in and out may be the same.
  bool Block(const uint8_t in[8], uint8_t out[8]) {
    int outLen = 0;
    return m_ok && EVP_CipherUpdate(m_ctx, out, &outLen, in, DES_BLOCK) == 1 && outLen == DES_BLOCK;
  }

 private:
  EVP_CIPHER_CTX* m_ctx;
  bool m_ok = false;
};

// Copies len bytes into work (room for limit bytes) and pads them when their
// length is not a multiple of 8, or always. Returns the padded length, or -1
// when it would exceed limit.
int CopyAndPad(uint8_t* work, int limit, const uint8_t* in, int len, bool always) {
  if (len < 0) return -1;
  const bool pad = always || len % DES_BLOCK != 0;
  const int padded = pad ? (len / DES_BLOCK + 1) * DES_BLOCK : len;
  if (padded > limit) return -1;
  if (len > 0) std::memcpy(work, in, size_t(len));
  if (pad) pad80(work, &len);
  return padded;
}

int EcbEncipher(uint8_t* out, const uint8_t* in, int len, int limit, KeySchedule& key) {
  WipedBuffer work(TRIPLE_DES_ENC_MAX);
  const int padded = CopyAndPad(work.Data(), limit, in, len, false);
  bool ok = padded >= 0;
  for (int off = 0; ok && off < padded; off += DES_BLOCK) ok = key.Block(work.Data() + off, out + off);
  return ok ? padded : 0;
}

// CBC over the padded data from iv under `key`; the final block goes through
// `last` instead.
int ChainedMac(const uint8_t iv[8], const uint8_t* data, uint8_t mac[4], int len, KeySchedule& key,
               KeySchedule& last) {
  WipedBuffer work(MAC_DATA_MAX + 1);
  const int padded = len <= MAC_DATA_MAX ? CopyAndPad(work.Data(), int(work.Size()), data, len, true) : -1;
  WipedBuffer chain(iv, DES_BLOCK);
  bool ok = padded > 0;
  for (int off = 0; ok && off < padded; off += DES_BLOCK) {
    for (int i = 0; i < DES_BLOCK; ++i) chain[i] ^= work[off + i];
    ok = (off + DES_BLOCK < padded ? key : last).Block(chain.Data(), chain.Data());
  }
  if (ok) std::memcpy(mac, chain.Data(), 4);
  return ok ? 1 : 0;
}

}  // namespace

bool endes(const uint8_t in[8], const uint8_t key[8], uint8_t out[8]) {
  return KeySchedule(key, nullptr, true).Block(in, out);
}

bool undes(const uint8_t in[8], const uint8_t key[8], uint8_t out[8]) {
  return KeySchedule(key, nullptr, false).Block(in, out);
}

void pad80(uint8_t* buf, int* len) {
  buf[(*len)++] = 0x80;
  while (*len % DES_BLOCK != 0) buf[(*len)++] = 0x00;
}

int DesEnc(uint8_t* out, const uint8_t* in, int len, const uint8_t key[8]) {
  KeySchedule schedule(key, nullptr, true);
  return EcbEncipher(out, in, len, DES_ENC_MAX, schedule);
}

int TripleDesEnc(uint8_t* out, const uint8_t* in, int len, const uint8_t key[16]) {
  KeySchedule schedule(key, key + 8, true);
  return EcbEncipher(out, in, len, TRIPLE_DES_ENC_MAX, schedule);
}

int mac_des(const uint8_t key[8], const uint8_t iv[8], const uint8_t* data, uint8_t mac[4],
            int len) {
  KeySchedule schedule(key, nullptr, true);
  return ChainedMac(iv, data, mac, len, schedule, schedule);
}

// The retail MAC's final step, DES under K1, DES^-1 under K2, DES under K1,
// is triple DES under K1, K2.
int mac_3des(const uint8_t key[16], const uint8_t iv[8], const uint8_t* data, uint8_t mac[4],
             int len) {
  KeySchedule k1(key, nullptr, true);
  KeySchedule k1k2(key, key + 8, true);
  return ChainedMac(iv, data, mac, len, k1, k1k2);
}
