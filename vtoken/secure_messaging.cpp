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
// value is given, else ECB. Single DES is the same with K1 = K2 = K3.
Bytes des_ede3(const uint8_t key[24], const uint8_t* iv, const Bytes& in, bool encrypt) {
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                      EVP_CIPHER_CTX_free);
  std::unique_ptr<EVP_CIPHER, decltype(&EVP_CIPHER_free)> cipher(
      EVP_CIPHER_fetch(nullptr, iv ? "DES-EDE3-CBC" : "DES-EDE3-ECB", nullptr), EVP_CIPHER_free);
  Bytes out(in.size() + kBlock);
  int n = 0, tail = 0;
  if (!ctx || !cipher || !EVP_CipherInit_ex2(ctx.get(), cipher.get(), key, iv, encrypt ? 1 : 0, nullptr) ||
      !EVP_CIPHER_CTX_set_padding(ctx.get(), 0) ||
      !EVP_CipherUpdate(ctx.get(), out.data(), &n, in.data(), static_cast<int>(in.size())) ||
      !EVP_CipherFinal_ex(ctx.get(), out.data() + n, &tail))
    throw TokenError("triple DES is not available");
  out.resize(static_cast<size_t>(n + tail));
  return out;
}

struct TripleKeys {
  uint8_t k1k1k1[24];
  uint8_t k2k2k2[24];
  uint8_t k1k2k1[24];
  explicit TripleKeys(const std::array<uint8_t, 16>& key) {
    const uint8_t* k1 = key.data();
    const uint8_t* k2 = key.data() + 8;
    for (int i = 0; i < 3; ++i) {
      std::memcpy(k1k1k1 + 8 * i, k1, 8);
      std::memcpy(k2k2k2 + 8 * i, k2, 8);
      std::memcpy(k1k2k1 + 8 * i, i == 1 ? k2 : k1, 8);
    }
  }
  ~TripleKeys() {
    OPENSSL_cleanse(k1k1k1, sizeof k1k1k1);
    OPENSSL_cleanse(k2k2k2, sizeof k2k2k2);
    OPENSSL_cleanse(k1k2k1, sizeof k1k2k1);
  }
};

void pad_method2(Bytes& data) {
  data.push_back(0x80);
  while (data.size() % kBlock) data.push_back(0x00);
}

// Retail MAC: CBC single DES under K1 from the challenge, then D_K2 and E_K1
// on the last block; the first four bytes.
Bytes retail_mac(const TripleKeys& keys, const std::array<uint8_t, 8>& challenge, Bytes data) {
  pad_method2(data);
  Bytes chained = des_ede3(keys.k1k1k1, challenge.data(), data, true);
  Bytes last(chained.end() - kBlock, chained.end());
  last = des_ede3(keys.k2k2k2, nullptr, last, false);
  last = des_ede3(keys.k1k1k1, nullptr, last, true);
  last.resize(kMacSize);
  return last;
}

}  // namespace

OpenedMessage open_secure_message(const uint8_t header[5], const Bytes& body,
                                  const std::array<uint8_t, 16>& key,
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
  Bytes plain = des_ede3(keys.k1k2k1, nullptr, cryptogram, false);
  size_t lc = plain[0];
  if (1 + lc > plain.size()) {
    wipe(plain);
    opened.status = OpenedMessage::Status::bad_length;
    return opened;
  }
  opened.record.assign(plain.begin() + 1, plain.begin() + 1 + static_cast<long>(lc));
  // Whatever follows the record is padding; when Lc + 1 fills whole blocks a
  // sender may add a block of plain zeros instead of enciphered padding.
  opened.zero_block_form = (lc + 1) % kBlock == 0 && cryptogram.size() == lc + 1 + kBlock &&
                           std::all_of(cryptogram.end() - kBlock, cryptogram.end(), [](uint8_t b) { return !b; });
  wipe(plain);
  opened.status = OpenedMessage::Status::ok;
  return opened;
}

Bytes seal_secure_message(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2, const Bytes& record,
                          const std::array<uint8_t, 16>& key, const std::array<uint8_t, 8>& challenge,
                          bool zero_block) {
  TripleKeys keys(key);
  Bytes plain;
  plain.reserve(record.size() + kBlock + 1);
  plain.push_back(static_cast<uint8_t>(record.size()));
  plain.insert(plain.end(), record.begin(), record.end());
  bool full_blocks = plain.size() % kBlock == 0;
  if (!full_blocks) pad_method2(plain);
  Bytes cryptogram = des_ede3(keys.k1k2k1, nullptr, plain, true);
  wipe(plain);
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
