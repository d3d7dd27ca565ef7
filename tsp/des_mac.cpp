#include "tsp/des_mac.h"

#include <openssl/evp.h>

#include <cstring>

#include "runtime/wiped_buffer.h"
#include "tsp/openssl_context.h"

namespace {

// DES-EDE3 of the default provider does single DES with K|K|K and two-key
// triple DES with K1|K2|K1, so the legacy provider is never needed. It is
// fetched from the driver's own library context.
class DesCipher {
 public:
  static DesCipher& Instance() {
    static DesCipher instance;
    return instance;
  }
  ~DesCipher() { EVP_CIPHER_free(m_cipher); }

  // One 8-byte block under a 24-byte EDE3 key.
  bool Block(const uint8_t key24[24], const uint8_t in[8], uint8_t out[8], bool encrypt) {
    if (m_cipher == nullptr) return false;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    if (ctx == nullptr) return false;
    int outLen = 0;
    const bool ok = EVP_CipherInit_ex2(ctx, m_cipher, key24, nullptr, encrypt ? 1 : 0, nullptr) == 1 &&
                    EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
                    EVP_CipherUpdate(ctx, out, &outLen, in, DES_BLOCK) == 1 && outLen == DES_BLOCK;
    EVP_CIPHER_CTX_free(ctx);
    return ok;
  }

 private:
  DesCipher() : m_cipher(EVP_CIPHER_fetch(DriverLibCtx(), "DES-EDE3-ECB", nullptr)) {}

  EVP_CIPHER* m_cipher;
};

// A 24-byte EDE3 key K1|K2|K3, wiped when it goes out of scope.
struct Ede3Key {
  WipedBuffer bytes{size_t{24}};
  Ede3Key(const uint8_t k1[8], const uint8_t k2[8]) {
    std::memcpy(bytes.Data(), k1, 8);
    std::memcpy(bytes.Data() + 8, k2, 8);
    std::memcpy(bytes.Data() + 16, k1, 8);
  }
};

bool SingleDes(const uint8_t key[8], const uint8_t in[8], uint8_t out[8], bool encrypt) {
  Ede3Key k(key, key);
  return DesCipher::Instance().Block(k.bytes.Data(), in, out, encrypt);
}

bool TripleDes(const uint8_t key[16], const uint8_t in[8], uint8_t out[8]) {
  Ede3Key k(key, key + 8);
  return DesCipher::Instance().Block(k.bytes.Data(), in, out, true);
}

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

template <typename BlockFn>
int EcbEncipher(uint8_t* out, const uint8_t* in, int len, int limit, BlockFn block) {
  WipedBuffer work(TRIPLE_DES_ENC_MAX);
  const int padded = CopyAndPad(work.Data(), limit, in, len, false);
  bool ok = padded >= 0;
  for (int off = 0; ok && off < padded; off += DES_BLOCK) ok = block(work.Data() + off, out + off);
  return ok ? padded : 0;
}

// CBC over the padded data from iv; lastBlock finishes the final block.
template <typename BlockFn, typename LastFn>
int ChainedMac(const uint8_t iv[8], const uint8_t* data, uint8_t mac[4], int len, BlockFn block,
               LastFn lastBlock) {
  WipedBuffer work(MAC_DATA_MAX + 1);
  const int padded = len <= MAC_DATA_MAX ? CopyAndPad(work.Data(), int(work.Size()), data, len, true) : -1;
  WipedBuffer chain(iv, DES_BLOCK);
  bool ok = padded > 0;
  for (int off = 0; ok && off < padded; off += DES_BLOCK) {
    for (int i = 0; i < DES_BLOCK; ++i) chain[i] ^= work[off + i];
    ok = off + DES_BLOCK < padded ? block(chain.Data()) : lastBlock(chain.Data());
  }
  if (ok) std::memcpy(mac, chain.Data(), 4);
  return ok ? 1 : 0;
}

}  // namespace

bool endes(const uint8_t in[8], const uint8_t key[8], uint8_t out[8]) {
  return SingleDes(key, in, out, true);
}

bool undes(const uint8_t in[8], const uint8_t key[8], uint8_t out[8]) {
  return SingleDes(key, in, out, false);
}

void pad80(uint8_t* buf, int* len) {
  buf[(*len)++] = 0x80;
  while (*len % DES_BLOCK != 0) buf[(*len)++] = 0x00;
}

int DesEnc(uint8_t* out, const uint8_t* in, int len, const uint8_t key[8]) {
  return EcbEncipher(out, in, len, DES_ENC_MAX,
                     [key](const uint8_t* b, uint8_t* o) { return SingleDes(key, b, o, true); });
}

int TripleDesEnc(uint8_t* out, const uint8_t* in, int len, const uint8_t key[16]) {
  return EcbEncipher(out, in, len, TRIPLE_DES_ENC_MAX,
                     [key](const uint8_t* b, uint8_t* o) { return TripleDes(key, b, o); });
}

int mac_des(const uint8_t key[8], const uint8_t iv[8], const uint8_t* data, uint8_t mac[4],
            int len) {
  auto step = [key](uint8_t* c) { return SingleDes(key, c, c, true); };
  return ChainedMac(iv, data, mac, len, step, step);
}

int mac_3des(const uint8_t key[16], const uint8_t iv[8], const uint8_t* data, uint8_t mac[4],
             int len) {
  const uint8_t* k1 = key;
  const uint8_t* k2 = key + 8;
  auto step = [k1](uint8_t* c) { return SingleDes(k1, c, c, true); };
  auto last = [k1, k2](uint8_t* c) {
    return SingleDes(k1, c, c, true) && SingleDes(k2, c, c, false) && SingleDes(k1, c, c, true);
  };
  return ChainedMac(iv, data, mac, len, step, last);
}
