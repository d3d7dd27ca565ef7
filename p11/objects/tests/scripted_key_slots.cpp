/*
 * Plays the key commands of a token for ScriptedTokenDaemon: Install registers one handler per
 * command, and every handler works on two maps, RSA slots and block-cipher keys, guarded by
 * m_Mutex. Key writes and pair generations pass through Changing, which counts them and injects
 * the fault that FailKeyWrite arms. Reads and key operations check only whether the token was
 * pulled. RSA operations run as raw modular exponentiation with the slot's modulus and private
 * exponent through OpenSSL BIGNUMs, with the PKCS#1 padding and unpadding done here.
 */
#include "p11/objects/tests/scripted_key_slots.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <cstring>

#include "daemon_protocol/ipc_codes.h"
#include "daemon_protocol/slot_requests.h"
#include "qvp11/pkcs11_vendor.h"

namespace {

using Bytes = CScriptedKeySlots::Bytes;
using Answer = ScriptedTokenDaemon::Answer;

// Malformed payloads (lengths that do not add up) get kBadRequest; well-formed requests the card
// will not carry out get kRefused.
const Answer kBadRequest = {CMDR_BAD_LENGTH, {}};
const Answer kRefused = {CMDR_FUNCTION_FAILED, {}};

// Copies the fixed request header from the front of the payload with memcpy, so the payload needs
// no alignment; a payload shorter than the header yields false and leaves pHead untouched.
template <typename T>
bool Head(const Bytes& payload, T* pHead) {
  if (payload.size() < sizeof *pHead) return false;
  std::memcpy(pHead, payload.data(), sizeof *pHead);
  return true;
}

// m^d mod n into a block of the modulus length; empty when m >= n.
Bytes RawRsa(const Bytes& block, const Bytes& modulus, const Bytes& exponent) {
  BIGNUM* m = BN_bin2bn(block.data(), static_cast<int>(block.size()), nullptr);
  BIGNUM* n = BN_bin2bn(modulus.data(), static_cast<int>(modulus.size()), nullptr);
  BIGNUM* d = BN_bin2bn(exponent.data(), static_cast<int>(exponent.size()), nullptr);
  BIGNUM* r = BN_new();
  BN_CTX* ctx = BN_CTX_new();
  Bytes out;
  // BN_bn2binpad keeps leading zeros, so a result whose top byte is zero still fills all 128 bytes
  // of a 1024-bit modulus.
  if (BN_cmp(m, n) < 0 && BN_mod_exp(r, m, d, n, ctx) == 1) {
    out.assign(modulus.size(), 0);
    BN_bn2binpad(r, out.data(), static_cast<int>(out.size()));
  }
  BN_CTX_free(ctx);
  BN_free(r);
  BN_free(d);
  BN_free(n);
  BN_free(m);
  return out;
}

// AES in ECB over whole blocks, standing in for the token's own ciphers.
Bytes StandInCipher(const Bytes& key, bool bEncrypt, const uint8_t* pIn, size_t length) {
  // A 16-byte key selects AES-128 and any other size AES-256; WriteKey stores only 16- or 32-byte
  // keys.
  const EVP_CIPHER* pCipher = key.size() == 16 ? EVP_aes_128_ecb() : EVP_aes_256_ecb();
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // With padding off, the output length equals the input length, which KeyOperation has checked to
  // be a multiple of 16; the extra 16 bytes are only headroom.
  Bytes out(length + 16);
  int n = 0;
  EVP_CipherInit_ex(ctx, pCipher, nullptr, key.data(), nullptr, bEncrypt ? 1 : 0);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EVP_CipherUpdate(ctx, out.data(), &n, pIn, static_cast<int>(length));
  EVP_CIPHER_CTX_free(ctx);
  out.resize(static_cast<size_t>(n));
  return out;
}

}  // namespace

CScriptedKeySlots::CScriptedKeySlots(ScriptedTokenDaemon& daemon) : m_Daemon(daemon) { Install(); }

void CScriptedKeySlots::Install() {
  // Reads m_bPulled under the lock and is captured by value into the read and key-operation
  // handlers.
  const auto removed = [this] {
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_bPulled;
  };
  // Only slot-changing commands go through Changing, each with the refusal code the driver reports
  // for it.
  m_Daemon.On(CMD_WRITE_KEY, [this](const Bytes& payload) {
    return Changing([&] { return WriteKey(payload); }, CMDR_DEVICE_MEMORY);
  });
  m_Daemon.On(CMD_READ_KEY, [this, removed](const Bytes& payload) {
    return removed() ? Answer{CMDR_DEVICE_REMOVED, {}} : ReadKey(payload);
  });
  m_Daemon.On(CMD_GEN_KEY_PAIR, [this](const Bytes& payload) {
    return Changing([&] { return GenerateKeyPair(payload); }, CMDR_GENERAL_ERROR);
  });
  // ulCode is captured by value, so each of the three handlers passes its own command to
  // KeyOperation.
  for (uint32_t ulCode : {CMD_SIGN, CMD_DECRYPT, CMD_ENCRYPT})
    m_Daemon.On(ulCode, [this, ulCode, removed](const Bytes& payload) {
      return removed() ? Answer{CMDR_DEVICE_REMOVED, {}} : KeyOperation(ulCode, payload);
    });
}

// Resetting the counter makes k count from the next change; clearing m_bPulled is what lets k = 0
// put the token back.
void CScriptedKeySlots::FailKeyWrite(uint32_t k, bool bApplied, bool bPull) {
  std::lock_guard<std::mutex> lock(m_Mutex);
  m_ulKeyWrites = 0;
  m_ulFailAt = k;
  m_bApplied = bApplied;
  m_bPull = bPull;
  m_bPulled = false;
}

uint32_t CScriptedKeySlots::KeyWrites() {
  std::lock_guard<std::mutex> lock(m_Mutex);
  return m_ulKeyWrites;
}

// With FailKeyWrite(2, false, false), the first change counts 1 and runs; the second counts 2 and
// returns ulRefusal without running; the third counts 3 and runs normally. With bApplied the
// second change runs, but its answer becomes CMDR_GENERAL_ERROR.
Answer CScriptedKeySlots::Changing(const std::function<Answer()>& change, uint32_t ulRefusal) {
  bool bFails = false, bApplied = false, bPull = false;
  {
    std::lock_guard<std::mutex> lock(m_Mutex);
    if (m_bPulled) return {CMDR_DEVICE_REMOVED, {}};
    // The pre-increment makes the first change number 1, so k = 0 never matches.
    bFails = ++m_ulKeyWrites == m_ulFailAt;
    bApplied = m_bApplied;
    bPull = m_bPull;
    if (bFails && bPull) m_bPulled = true;
  }
  // Also arms the token's data-file writes, so the next one fails as a removed device.
  if (bFails && bPull) m_Daemon.Token().FailWrite(1, true);
  if (bFails && !bApplied) return {bPull ? CMDR_DEVICE_REMOVED : ulRefusal, {}};
  const Answer answer = change();
  return bFails ? Answer{bPull ? CMDR_DEVICE_REMOVED : CMDR_GENERAL_ERROR, {}} : answer;
}

// Returns a copy; operator[] inserts an empty slot for an index never written.
CScriptedKeySlots::RsaSlot CScriptedKeySlots::Slot(uint8_t ucIndex) {
  std::lock_guard<std::mutex> lock(m_Mutex);
  return m_Rsa[ucIndex];
}

void CScriptedKeySlots::SetSlot(uint8_t ucIndex, RsaSlot slot) {
  std::lock_guard<std::mutex> lock(m_Mutex);
  m_Rsa[ucIndex] = std::move(slot);
}

Bytes CScriptedKeySlots::BlockKey(uint8_t ucIndex) {
  std::lock_guard<std::mutex> lock(m_Mutex);
  return m_BlockKeys[ucIndex];
}

// A public-key body is a lengths record followed by N then E, and its lengths must fill the body
// exactly.
Answer CScriptedKeySlots::WriteKey(const Bytes& payload) {
  WRITE_KEY_REQUEST head;
  if (!Head(payload, &head)) return kBadRequest;
  const uint8_t* pBody = payload.data() + sizeof head;
  const size_t bodyLength = payload.size() - sizeof head;
  std::lock_guard<std::mutex> lock(m_Mutex);
  if (head.ulKeyType == KEY_TYPE_RSA_PUBLIC) {
    WRITE_PUBLIC_KEY_LENGTHS lengths;
    if (bodyLength < sizeof lengths) return kBadRequest;
    std::memcpy(&lengths, pBody, sizeof lengths);
    if (bodyLength != sizeof lengths + lengths.ulNLen + lengths.ulELen || head.ulKeyIndex > 8) return kBadRequest;
    const uint8_t* pN = pBody + sizeof lengths;
    // The card takes numbers without leading zero bytes only.
    if (lengths.ulNLen == 0 || lengths.ulELen == 0 || pN[0] == 0 || pN[lengths.ulNLen] == 0) return kRefused;
    RsaSlot& slot = m_Rsa[static_cast<uint8_t>(head.ulKeyIndex)];
    slot.modulus.assign(pN, pN + lengths.ulNLen);
    slot.exponent.assign(pN + lengths.ulNLen, pN + lengths.ulNLen + lengths.ulELen);
    return {CMDR_OK, {}};
  }
  if (head.ulKeyType == KEY_TYPE_RSA_PRIVATE) {
    WRITE_PRIVATE_KEY_LENGTHS lengths;
    // The lengths of all components must add up to the body; only the third component, at offset
    // sizeof lengths + len[0] + len[1], is stored as the private exponent, and the others are
    // dropped.
    if (bodyLength < sizeof lengths || head.ulKeyIndex > 8) return kBadRequest;
    std::memcpy(&lengths, pBody, sizeof lengths);
    size_t total = sizeof lengths;
    for (uint32_t length : lengths.ulComponentLen) total += length;
    if (total != bodyLength) return kBadRequest;
    const uint8_t* pD = pBody + sizeof lengths + lengths.ulComponentLen[0] + lengths.ulComponentLen[1];
    if (lengths.ulComponentLen[2] == 0) return kRefused;
    m_Rsa[static_cast<uint8_t>(head.ulKeyIndex)].privateExponent.assign(pD, pD + lengths.ulComponentLen[2]);
    return {CMDR_OK, {}};
  }
  // The block ciphers' keys: 16 bytes of type 8 (SSF33), 32 of type 9 (SCB2).
  if ((head.ulKeyType == 8 && bodyLength == 16) || (head.ulKeyType == 9 && bodyLength == 32)) {
    // Block keys take any index, with no bound as the RSA slots have.
    m_BlockKeys[static_cast<uint8_t>(head.ulKeyIndex)].assign(pBody, pBody + bodyLength);
    return {CMDR_OK, {}};
  }
  return kRefused;
}

Answer CScriptedKeySlots::ReadKey(const Bytes& payload) {
  READ_KEY_REQUEST request;
  // The payload must be exactly one request, with no trailing bytes.
  if (payload.size() != sizeof request || !Head(payload, &request)) return kBadRequest;
  std::lock_guard<std::mutex> lock(m_Mutex);
  const auto found = m_Rsa.find(static_cast<uint8_t>(request.ulKeyIndex));
  // A slot that holds only a private exponent has an empty modulus and is refused like an
  // unwritten one.
  if (found == m_Rsa.end() || found->second.modulus.empty()) return kRefused;
  const RsaSlot& slot = found->second;
  // The daemon cuts each part to the room the request gives.
  const uint32_t ulNRoom = request.ulNCapacity, ulERoom = request.ulECapacity;  // out of the packed record
  // Each part is cut to its capacity: a 128-byte modulus read with ulNCapacity 64 returns its
  // first 64 bytes and ulNLen 64.
  const READ_KEY_REPLY head{std::min<uint32_t>(static_cast<uint32_t>(slot.modulus.size()), ulNRoom),
                            std::min<uint32_t>(static_cast<uint32_t>(slot.exponent.size()), ulERoom)};
  Bytes reply(sizeof head);
  std::memcpy(reply.data(), &head, sizeof head);
  reply.insert(reply.end(), slot.modulus.begin(), slot.modulus.begin() + head.ulNLen);
  reply.insert(reply.end(), slot.exponent.begin(), slot.exponent.begin() + head.ulELen);
  return {CMDR_OK, reply};
}

Answer CScriptedKeySlots::GenerateKeyPair(const Bytes& payload) {
  GEN_KEY_PAIR_REQUEST request;
  if (payload.size() != sizeof request || !Head(payload, &request) || request.ucPubKeyIndex > 8) return kBadRequest;
  // The pair is generated outside the lock, with OpenSSL's default public exponent of 65537; only
  // the store is locked.
  EVP_PKEY* pKey = EVP_RSA_gen(request.ulModulusBits);
  if (pKey == nullptr) return kRefused;
  RsaSlot slot;
  for (auto [name, pPart] : {std::pair<const char*, Bytes*>{OSSL_PKEY_PARAM_RSA_N, &slot.modulus},
                             {OSSL_PKEY_PARAM_RSA_E, &slot.exponent},
                             {OSSL_PKEY_PARAM_RSA_D, &slot.privateExponent}}) {
    BIGNUM* pNumber = nullptr;
    // BN_bn2bin writes without leading zeros, the form WriteKey demands.
    EVP_PKEY_get_bn_param(pKey, name, &pNumber);
    pPart->assign(static_cast<size_t>(BN_num_bytes(pNumber)), 0);
    BN_bn2bin(pNumber, pPart->data());
    BN_clear_free(pNumber);
  }
  EVP_PKEY_free(pKey);
  std::lock_guard<std::mutex> lock(m_Mutex);
  // Replaces the whole slot at the public index, private exponent included.
  m_Rsa[request.ucPubKeyIndex] = std::move(slot);
  return {CMDR_OK, {}};
}

Answer CScriptedKeySlots::KeyOperation(uint32_t ulCommand, const Bytes& payload) {
  KEY_OP_REQUEST head;
  // ulDataLen must be nonzero and account for the rest of the payload exactly.
  if (!Head(payload, &head) || payload.size() != sizeof head + head.ulDataLen || head.ulDataLen == 0)
    return kBadRequest;
  const uint8_t* pData = payload.data() + sizeof head;
  std::lock_guard<std::mutex> lock(m_Mutex);
  if (head.ulType == CKM_SSF33_ECB || head.ulType == CKM_SCB2_ECB) {
    const Bytes& key = m_BlockKeys[head.ucKeyIndex];
    // Block mechanisms need a stored key and whole 16-byte blocks, and they do not sign.
    if (key.empty() || head.ulDataLen % 16 != 0 || ulCommand == CMD_SIGN) return kRefused;
    return {CMDR_OK, StandInCipher(key, ulCommand == CMD_ENCRYPT, pData, head.ulDataLen)};
  }
  const RsaSlot& slot = m_Rsa[head.ucKeyIndex];
  // Only private-key operations run, so encryption and any slot without both modulus and private
  // exponent are refused.
  if (ulCommand == CMD_ENCRYPT || slot.modulus.empty() || slot.privateExponent.empty()) return kRefused;
  const size_t k = slot.modulus.size();
  Bytes block(k, 0);
  // Builds 00 01 FF…FF 00 data: for k = 128 and 35 data bytes, 90 FF bytes fill indices 2 to 91,
  // index 92 stays zero, and the data occupies 93 to 127. The +11 check keeps at least eight FF
  // bytes.
  if (ulCommand == CMD_SIGN && head.ulType == CKM_RSA_PKCS) {
    if (head.ulDataLen + 11 > k) return kRefused;
    block[1] = 1;
    std::memset(block.data() + 2, 0xFF, k - 3 - head.ulDataLen);
    std::memcpy(block.data() + k - head.ulDataLen, pData, head.ulDataLen);
  } else if (ulCommand == CMD_SIGN || head.ulType == CKM_RSA_X_509 || head.ulType == CKM_RSA_PKCS) {
    if (head.ulDataLen > k) return kRefused;
    std::memcpy(block.data() + k - head.ulDataLen, pData, head.ulDataLen);
  } else {
    return kRefused;
  }
  Bytes result = RawRsa(block, slot.modulus, slot.privateExponent);
  // Empty means the input was not below the modulus.
  if (result.empty()) return kRefused;
  if (ulCommand == CMD_DECRYPT && head.ulType == CKM_RSA_PKCS) {
    // 00 02, at least eight non-zero bytes, 00, the message.
    size_t at = 2;
    while (at < k && result[at] != 0) ++at;
    // For 00 02, eight nonzero bytes at 2 to 9 and 00 at 10, the scan stops at 10, which passes,
    // and the message starts at 11; at == k means no separator was found.
    if (result[0] != 0 || result[1] != 2 || at < 10 || at == k) return kRefused;
    result.erase(result.begin(), result.begin() + static_cast<long>(at + 1));
  }
  return {CMDR_OK, result};
}
