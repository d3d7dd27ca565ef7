/*
 * Turns PINs into MD5-based blocks using the driver's own OpenSSL context, and maps PIN command
 * status words onto a _TSP_PIN_INFO. ApplyPinStatus works on one PIN's counter and flag bits: the
 * user's when kid is PIN_KID_USER, and the SO's for any other kid. It sets the dirty bit so that
 * the counters are later written back.
 */
#include "tsp/pin_block.h"

#include <openssl/evp.h>

#include <cstring>

#include "runtime/wiped_buffer.h"
#include "tsp/apdu.h"
#include "tsp/driver_log.h"
#include "tsp/openssl_context.h"

namespace {

// PKCS#11 token flags of the PIN state.
enum : uint32_t {
  USER_PIN_COUNT_LOW = 0x10000,
  USER_PIN_FINAL_TRY = 0x20000,
  USER_PIN_LOCKED = 0x40000,
  SO_PIN_COUNT_LOW = 0x100000,
  SO_PIN_FINAL_TRY = 0x200000,
  SO_PIN_LOCKED = 0x400000,
};

}  // namespace

bool MakePinBlock(const uint8_t* pin, size_t pinLen, uint8_t block[PIN_BLOCK_LEN]) {
  // A null pin is digested from a one-byte dummy, so it is meaningful only with pinLen 0.
  static const uint8_t kEmpty = 0;
  WipedBuffer digest(size_t{EVP_MAX_MD_SIZE});
  size_t digestLen = 0;
  if (EVP_Q_digest(DriverLibCtx(), "MD5", nullptr, pin != nullptr ? pin : &kEmpty, pinLen, digest.Data(),
                   &digestLen) != 1 ||
      digestLen != PIN_BLOCK_LEN)
    return false;
  for (size_t i = 0; i < PIN_BLOCK_LEN; ++i) block[i] = digest[i] == 0xFF ? 0xFE : digest[i];
  return true;
}

TSP_RESULT ApplyPinStatus(_TSP_PIN_INFO& info, uint8_t kid, bool change, uint16_t sw) {
  const bool user = kid == PIN_KID_USER;
  uint8_t& triesLeft = user ? info.ucUserTriesLeft : info.ucSOTriesLeft;
  const uint8_t maxTries = user ? info.ucUserMaxTries : info.ucSOMaxTries;
  const uint32_t countLow = user ? USER_PIN_COUNT_LOW : SO_PIN_COUNT_LOW;
  const uint32_t finalTry = user ? USER_PIN_FINAL_TRY : SO_PIN_FINAL_TRY;
  const uint32_t locked = user ? USER_PIN_LOCKED : SO_PIN_LOCKED;
  uint32_t& flags = info.ulPinFlags;

  // Both mean no tries are left: the locked bit replaces count-low and final-try.
  if (sw == SW_PIN_BLOCKED || sw == SW_WRONG_PIN) {
    if (sw == SW_PIN_BLOCKED)
      TspLog(user ? "User Pin Verifycation blocked!" : "SO Pin Verifycation blocked!");
    triesLeft = 0;
    flags |= TSP_PIN_FLAG_COUNTERS_DIRTY | locked;
    flags &= ~(countLow | finalTry);
    return TSPR_PIN_LOCKED;
  }
  // The low nibble is the tries left. 63C3 sets tries to 3, turns count-low on and turns final-try
  // and locked off. 63C1 sets final-try, with count-low on for VERIFY but off for a change.
  if ((sw & 0xFFF0) == SW_WRONG_PIN) {
    const uint8_t left = uint8_t(sw & 0x0F);
    triesLeft = left;
    flags |= TSP_PIN_FLAG_COUNTERS_DIRTY;
    if (left == 1) {
      flags |= finalTry;
      flags &= ~locked;
      if (change) flags &= ~countLow;
      else flags |= countLow;
    } else {
      flags |= countLow;
      flags &= ~(finalTry | locked);
    }
    return TSPR_PIN_INCORRECT;
  }
  if (sw == SW_SUCCESS) {
    // The dirty bit is set only when the counter actually moves, so a success at full tries writes
    // nothing back.
    if (triesLeft != maxTries) {
      triesLeft = maxTries;
      flags |= TSP_PIN_FLAG_COUNTERS_DIRTY;
    }
    flags &= ~(countLow | finalTry | locked);
    return TSPR_OK;
  }
  // No verdict on the PIN: the exchange failed (0000) or the card did not
  // run the command. The counters stay as they are.
  if (change) TspLog("VerifyPinChange() failed with 0x%04X!", sw);
  else TspLog("VerifyPin() failed with 0x%04X!", sw);
  return TSPR_DEVICE_ERROR;
}
