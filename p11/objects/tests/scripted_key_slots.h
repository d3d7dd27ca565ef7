// The key slots of a token played by the test (ScriptedTokenDaemon): the key
// commands answered as a KX31 token behind its driver answers them, for the
// key objects' tests that need replies a real token never gives or that
// count the commands.
//
// RSA key slots 0 to 8 hold a public half (modulus and exponent, written and
// read) and a private half (written, never read). As on the card, the
// private half keeps only the private exponent and computes with the slot's
// public modulus, so a public half that another key overwrote shows in every
// later signature. The token pads and unpads PKCS#1 itself. The block-cipher
// key slots 10 and 11 stand in for SSF33 and SCB2 with AES-128 and AES-256 in
// ECB, the only mode the token's block commands run.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include "p11/token/tests/scripted_token_daemon.h"

class CScriptedKeySlots {
 public:
  using Bytes = std::vector<uint8_t>;
  struct RsaSlot {
    Bytes modulus;
    Bytes exponent;
    Bytes privateExponent;
  };

  // Answers CMD_WRITE_KEY, CMD_READ_KEY, CMD_GEN_KEY_PAIR, CMD_SIGN,
  // CMD_DECRYPT and CMD_ENCRYPT of the daemon from now on. The daemon
  // outlives this object.
  explicit CScriptedKeySlots(ScriptedTokenDaemon& daemon);
  // Takes the six commands again after a test answered one itself.
  void Install();

  RsaSlot Slot(uint8_t ucIndex);
  void SetSlot(uint8_t ucIndex, RsaSlot slot);
  Bytes BlockKey(uint8_t ucIndex);

  // The key writes and key-pair generations that change a slot, counted
  // from 1 from now on: number k fails, before the slot changes or after
  // (bApplied: the slot changed, the answer is lost). Before, the card
  // refuses it: a key write as a key the card does not hold, which the
  // driver tells apart (CMDR_DEVICE_MEMORY), a generation as the driver
  // reports any card status (CMDR_GENERAL_ERROR); a lost answer is
  // CMDR_GENERAL_ERROR, as the driver reports a failed exchange. With bPull
  // the token is gone from then on: every key command answers that it was
  // removed, and so does the next write to a data file. 0 fails none and
  // puts the token back.
  void FailKeyWrite(uint32_t k, bool bApplied, bool bPull);
  // The key writes and generations counted since the last FailKeyWrite.
  uint32_t KeyWrites();

 private:
  using Answer = ScriptedTokenDaemon::Answer;
  Answer WriteKey(const Bytes& payload);
  Answer ReadKey(const Bytes& payload);
  Answer GenerateKeyPair(const Bytes& payload);
  Answer KeyOperation(uint32_t ulCommand, const Bytes& payload);
  // A key command that changes a slot, with the fault set by FailKeyWrite;
  // refusal is the card's answer when the fault strikes before the change.
  Answer Changing(const std::function<Answer()>& change, uint32_t ulRefusal);

  ScriptedTokenDaemon& m_Daemon;
  std::mutex m_Mutex;
  std::map<uint8_t, RsaSlot> m_Rsa;
  std::map<uint8_t, Bytes> m_BlockKeys;
  uint32_t m_ulKeyWrites = 0;
  uint32_t m_ulFailAt = 0;
  bool m_bApplied = false;
  bool m_bPull = false;
  bool m_bPulled = false;
};
