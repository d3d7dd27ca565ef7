#include "vtoken/secure_messaging.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "vtoken/image_lock.h"

namespace vtoken {

namespace {

constexpr size_t kBlock = 8;
constexpr size_t kMacSize = 4;

// Triple DES (EDE) over whole blocks with a 24-byte key; CBC when an initial
// value is given, else ECB. Single DES is the same with K1 = K2 = K3. The
// output may be plaintext.
WipedBuffer des_ede3(const WipedBuffer& key, const uint8_t* iv, const uint8_t* in, size_t size, bool encrypt) {
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                      EVP_CIPHER_CTX_free);
  std::unique_ptr<EVP_CIPHER, decltype(&EVP_CIPHER_free)> cipher(
      EVP_CIPHER_fetch(nullptr, iv ? "DES-EDE3-CBC" : "DES-EDE3-ECB", nullptr), EVP_CIPHER_free);
  WipedBuffer out(size + kBlock);
  int n = 0, tail = 0;
  if (!ctx || !cipher || !EVP_CipherInit_ex2(ctx.get(), cipher.get(), key.Data(), iv, encrypt ? 1 : 0, nullptr) ||
      !EVP_CIPHER_CTX_set_padding(ctx.get(), 0) ||
      !EVP_CipherUpdate(ctx.get(), out.Data(), &n, in, static_cast<int>(size)) ||
      !EVP_CipherFinal_ex(ctx.get(), out.Data() + n, &tail))
    throw TokenError("triple DES is not available");
  out.Resize(static_cast<size_t>(n + tail));
  return out;
}

struct TripleKeys {
  WipedBuffer k1k1k1{size_t{24}};
  WipedBuffer k2k2k2{size_t{24}};
  WipedBuffer k1k2k1{size_t{24}};
  explicit TripleKeys(const uint8_t* key) {
    const uint8_t* k1 = key;
    const uint8_t* k2 = key + 8;
    for (int i = 0; i < 3; ++i) {
      std::memcpy(k1k1k1.Data() + 8 * i, k1, 8);
      std::memcpy(k2k2k2.Data() + 8 * i, k2, 8);
      std::memcpy(k1k2k1.Data() + 8 * i, i == 1 ? k2 : k1, 8);
    }
  }
};

// Padding method 2: 80, then zeros up to a whole block.
void pad_method2(WipedBuffer& data) {
  const uint8_t first = 0x80, zero = 0x00;
  append(data, &first, 1);
  while (data.Size() % kBlock) append(data, &zero, 1);
}

// Retail MAC: CBC single DES under K1 from the challenge, then D_K2 and E_K1
// on the last block; the first four bytes.
Bytes retail_mac(const TripleKeys& keys, const std::array<uint8_t, 8>& challenge, const Bytes& data) {
  WipedBuffer padded = secret(data.data(), data.size());
  pad_method2(padded);
  WipedBuffer chained = des_ede3(keys.k1k1k1, challenge.data(), padded.Data(), padded.Size(), true);
  WipedBuffer last = des_ede3(keys.k2k2k2, nullptr, chained.end() - kBlock, kBlock, false);
  last = des_ede3(keys.k1k1k1, nullptr, last.Data(), last.Size(), true);
  return Bytes(last.begin(), last.begin() + kMacSize);
}

}  // namespace

OpenedMessage open_secure_message(const uint8_t header[5], const Bytes& body, const uint8_t* key,
                                  const std::array<uint8_t, 8>& challenge) {
  OpenedMessage opened;
  if (body.size() < kBlock + kMacSize || (body.size() - kMacSize) % kBlock) return opened;
  TripleKeys keys(key);
  Bytes cryptogram(body.begin(), body.end() - kMacSize);
  Bytes mac_input;
  mac_input.reserve(5 + cryptogram.size());
  mac_input.insert(mac_input.end(), header, header + 5);
  mac_input.insert(mac_input.end(), cryptogram.begin(), cryptogram.end());
  Bytes mac = retail_mac(keys, challenge, mac_input);
  if (CRYPTO_memcmp(mac.data(), body.data() + cryptogram.size(), kMacSize) != 0) {
    opened.status = OpenedMessage::Status::bad_mac;
    return opened;
  }
  WipedBuffer plain = des_ede3(keys.k1k2k1, nullptr, cryptogram.data(), cryptogram.size(), false);
  size_t lc = plain[0];
  if (1 + lc > plain.Size()) {
    opened.status = OpenedMessage::Status::bad_length;
    return opened;
  }
  opened.record = secret(plain.Data() + 1, lc);
  // Whatever follows the record is padding; when Lc + 1 fills whole blocks a
  // sender may add a block of plain zeros instead of enciphered padding.
  opened.zero_block_form = (lc + 1) % kBlock == 0 && cryptogram.size() == lc + 1 + kBlock &&
                           std::all_of(cryptogram.end() - kBlock, cryptogram.end(), [](uint8_t b) { return !b; });
  opened.status = OpenedMessage::Status::ok;
  return opened;
}

Bytes seal_secure_message(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2, const Bytes& record,
                          const uint8_t* key, const std::array<uint8_t, 8>& challenge, bool zero_block) {
  TripleKeys keys(key);
  const uint8_t lc = static_cast<uint8_t>(record.size());
  WipedBuffer plain = secret(&lc, 1);
  append(plain, record.data(), record.size());
  bool full_blocks = plain.Size() % kBlock == 0;
  if (!full_blocks) pad_method2(plain);
  WipedBuffer sealed = des_ede3(keys.k1k2k1, nullptr, plain.Data(), plain.Size(), true);
  Bytes cryptogram(sealed.begin(), sealed.end());
  if (full_blocks && zero_block) cryptogram.resize(cryptogram.size() + kBlock, 0x00);
  Bytes command;
  command.reserve(5 + cryptogram.size() + kMacSize);
  command.insert(command.end(), {cla, ins, p1, p2, static_cast<uint8_t>(cryptogram.size() + kMacSize)});
  command.insert(command.end(), cryptogram.begin(), cryptogram.end());
  Bytes mac = retail_mac(keys, challenge, command);
  command.insert(command.end(), mac.begin(), mac.end());
  return command;
}

}  // namespace vtoken
