// Token initialisation: the module's storage on the token made afresh.
#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "daemon_protocol/ipc_codes.h"
#include "daemon_protocol/ipc_names.h"
#include "p11/client/command_request.h"
#include "p11/client/commander.h"
#include "p11/token/card_change.h"
#include "p11/token/crypt_token.h"
#include "p11/token/default_user_pin.h"
#include "p11/token/io_command.h"
#include "p11/token_records/fat8_records.h"
#include "runtime/msg_log.h"
#include "runtime/wiped_buffer.h"

namespace {

const char* const kTag = "P11_IN";
constexpr uint8_t kKidIndexFileId = 1;
constexpr uint16_t kKidIndexFileSize = 18;
constexpr size_t kKeySlotCount = 9;

// Bytes 0 to 8 of a key-slot index file: the token's own names of its key
// slots, by the model the token reports; bytes 9 to 17 stay zero.
void KeySlotNames(const CK_UTF8CHAR (&model)[16], uint8_t (&content)[kKidIndexFileSize]) {
  std::memset(content, 0, sizeof content);
  uint8_t first = 0;
  if (std::memcmp(model, "Okyra4k_spk", 11) == 0) first = 0x01;
  if (std::memcmp(model, "Okyra4k_tidecos", 15) == 0) first = 0x84;
  if (first == 0) return;
  for (size_t k = 0; k < kKeySlotCount; ++k) content[k] = static_cast<uint8_t>(first + k);
}

// The longest PIN a one-time user PIN needs: 16 characters of 64 carry 96
// bits, beyond any guessing within a PIN's tries.
constexpr CK_ULONG kOneTimePinMaxLen = 16;

// The characters of a one-time PIN: 64 of them, so that a random byte's low
// six bits pick one without bias.
constexpr char kOneTimePinCharacters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
static_assert(sizeof kOneTimePinCharacters - 1 == 64, "six bits a character");

// ulLength characters from the kernel's random source into pin; false,
// logged, when it gives none.
bool MakeOneTimePin(CK_ULONG ulLength, WipedBuffer& pin) {
  if (!pin.Allocate(ulLength)) return false;
  size_t filled = 0;
  while (filled < ulLength) {
    const ssize_t got = getrandom(pin.Data() + filled, ulLength - filled, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      MsgLogError(kTag, "The kernel gave no random bytes for the initialisation's one-time user PIN.");
      return false;
    }
    filled += static_cast<size_t>(got);
  }
  for (uint8_t& byte : pin) byte = static_cast<uint8_t>(kOneTimePinCharacters[byte & 0x3F]);
  return true;
}

}  // namespace

bool CCryptToken::FetchDefaultUserPin(WipedBuffer& pin) {
  qvCCommander* pChannel = Channel(Route::kLookUp);
  if (pChannel == nullptr || pChannel->Exec(IPC_SLOT_MANAGER_ID, CMD_GET_ENV_ROOT, nullptr, 0) != CMDR_OK) {
    MsgLogError(kTag, "The environment root cannot be had from the daemon.");
    return false;
  }
  // The path and its terminating zero, nothing else.
  const auto* pText = reinterpret_cast<const char*>(pChannel->Data());
  const uint32_t ulLength = pChannel->Length();
  if (ulLength < 2 || pText[ulLength - 1] != '\0' || std::strlen(pText) != ulLength - 1 || pText[0] != '/') {
    MsgLogError(kTag, "The daemon's environment root is not a path.");
    return false;
  }
  return ReadDefaultUserPin(std::string(pText), pin);
}

CK_RV CCryptToken::WriteKidIndexFile(bool bPrivate) {
  uint8_t content[kKidIndexFileSize];
  KeySlotNames(m_TokenInfo.model, content);
  CK_RV rv = fs_MountStorage(bPrivate);
  if (rv != CKR_OK) {
    MsgLogError(kTag, bPrivate ? "mount private storate failed!" : "mount public storate failed!");
    return rv;
  }
  if ((rv = fs_CreateFile(kKidIndexFileId, FAT8_ATTR_PLAIN)) != CKR_OK) {
    MsgLogError(kTag, "create KID index file failed!");
    return rv;
  }
  if ((rv = fs_WriteFile(content, kKidIndexFileSize)) != CKR_OK) {
    MsgLogError(kTag, "write KID index file failed!");
    return rv;
  }
  if ((rv = UnMountPrivateStorage()) != CKR_OK) MsgLogError(kTag, "unmount public storage failed!");
  return rv;
}

CK_RV CCryptToken::InitToken(const uint8_t* pSOPin, CK_ULONG ulSOPinLen, bool* pbContentsEnded) {
  ForgetTokenInfo();
  const CK_FLAGS flags = m_TokenInfo.flags;
  bool bEnded = false;
  const CK_RV rv = InitTokenSteps(pSOPin, ulSOPinLen, &bEnded);
  // An initialisation that changed nothing leaves the token as it was.
  if (rv != CKR_OK && !bEnded) m_TokenInfo.flags = flags;
  if (pbContentsEnded != nullptr) *pbContentsEnded = bEnded;
  return rv;
}

CK_RV CCryptToken::InitTokenSteps(const uint8_t* pSOPin, CK_ULONG ulSOPinLen, bool* pbEnded) {
  const CCardChange change(this);
  // Read and made before anything changes, so that a missing setting or
  // random source changes nothing.
  WipedBuffer defaultPin, oneTimePin;
  if (!FetchDefaultUserPin(defaultPin)) return CKR_FUNCTION_FAILED;
  const CK_ULONG ulOneTimeLen = std::max(MinPinLen(), std::min(MaxPinLen(), kOneTimePinMaxLen));
  if (!MakeOneTimePin(ulOneTimeLen, oneTimePin)) return CKR_FUNCTION_FAILED;

  m_TokenInfo.flags &= ~(CKF_TOKEN_INITIALIZED | CKF_USER_PIN_INITIALIZED);
  CK_RV rv = BoundsPKIEnviroment();
  if (rv != CKR_OK) {
    MsgLogError(kTag, "CCryptToken:: InitToken() err. BoundsPKIEnviroment() return 0x%08lX", rv);
    return rv == CKR_DEVICE_ERROR ? rv : CKR_TOKEN_NOT_RECOGNIZED;
  }
  if ((rv = cmd_VerifySOPin(pSOPin, ulSOPinLen)) != CKR_OK) {
    MsgLogError(kTag, "CCryptToken:: InitToken() err. cmd_VerifySOPin(public) return 0x%08lX", rv);
    return rv;
  }
  CacheSOPin(pSOPin, ulSOPinLen);

  // A format the card failed a command of is a device error.
  const bool bKeySlots = IsTokenMechanism(CKM_RSA_PKCS_KEY_PAIR_GEN, CMechanismTable::ANY_FLAG);
  uint32_t ulFailedBefore = FailedCommands();
  bool bLeftAsItWas = true;
  const bool bFormatted = fs_format(false, nullptr, &bLeftAsItWas);
  // From here on the old objects may be gone, whatever fails.
  *pbEnded = !bLeftAsItWas;
  if (!bFormatted) return ReadFailure(ulFailedBefore, CKR_GENERAL_ERROR);
  // The PIN state says "no user PIN" before the user PIN changes: whatever
  // cuts the steps from here on, every process reads that.
  ulFailedBefore = FailedCommands();
  if (!SetInitTokenPinState()) return ReadFailure(ulFailedBefore, CKR_FUNCTION_FAILED);
  if (bKeySlots && (rv = WriteKidIndexFile(false)) != CKR_OK) return rv;

  // Until the old private contents are wiped the user PIN is one nobody
  // knows: no PIN anybody may know (the default is a setting) reaches them
  // when the steps are cut short. It is never cached, and it ends here.
  if ((rv = cmd_InitUPin(oneTimePin.Data(), ulOneTimeLen)) != CKR_OK) {
    MsgLogError(kTag, "CCryptToken:: InitToken() err. cmd_InitUPin(one-time) return 0x%08lX", rv);
    return rv;
  }
  // The state byte, not this flag, says whether a user PIN is set.
  m_TokenInfo.flags &= ~CKF_USER_PIN_INITIALIZED;
  if ((rv = cmd_VerifyUPin(oneTimePin.Data(), ulOneTimeLen)) != CKR_OK) {
    MsgLogError(kTag, "CCryptToken:: InitToken() err. cmd_VerifyUPin(one-time) return 0x%08lX", rv);
    return rv;
  }

  bool bZeroed = false;
  ulFailedBefore = FailedCommands();
  if (!fs_format(true, &bZeroed)) return ReadFailure(ulFailedBefore, CKR_GENERAL_ERROR);
  // Clusters not zeroed keep what they held: the one-time PIN stays, and a
  // repeated initialisation zeroes again.
  if (!bZeroed) {
    MsgLogError(kTag, "C_InitToken: the old private data were not all overwritten; initialise the token again.");
    return CheckCmdResult(m_pPriIO->LastWriteLostTheToken() ? CKR_TOKEN_NOT_PRESENT : CKR_DEVICE_ERROR);
  }
  if (bKeySlots && (rv = WriteKidIndexFile(true)) != CKR_OK) return rv;

  // The private volume is empty: the default user PIN may open it now.
  if ((rv = cmd_ChangeUPin(oneTimePin.Data(), ulOneTimeLen, defaultPin.Data(), DEFAULT_USER_PIN_LEN)) != CKR_OK) {
    MsgLogError(kTag, "CCryptToken:: InitToken() err. cmd_ChangeUPin(default) return 0x%08lX", rv);
    return rv;
  }
  CacheUserPin(defaultPin.Data(), DEFAULT_USER_PIN_LEN);

  if ((rv = cmd_VerifySOPin(pSOPin, ulSOPinLen)) != CKR_OK) {
    MsgLogError(kTag, "CCryptToken:: InitToken() err. cmd_VerifySOPin(public) return 0x%08lX", rv);
    return rv;
  }
  m_TokenInfo.flags |= CKF_TOKEN_INITIALIZED;
  return CKR_OK;
}
