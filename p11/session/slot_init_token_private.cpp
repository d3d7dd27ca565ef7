// CSlot: initialising the token's private area through the daemon.
#include <openssl/rand.h>

#include <cstring>
#include <ctime>

#include "daemon_protocol/ipc_codes.h"
#include "daemon_protocol/ipc_packet.h"
#include "daemon_protocol/ipc_results.h"
#include "daemon_protocol/slot_requests.h"
#include "p11/client/command_request.h"
#include "p11/objects/crypto_library.h"
#include "p11/session/slot.h"
#include "p11/session/token_id_date.h"
#include "p11/token/crypt_token.h"
#include "runtime/msg_log.h"

namespace {

const char* const kTag = "P11_IN";

constexpr size_t kTokenNameMax = sizeof(INIT_TOKEN_PRI_REQUEST::Name);
constexpr uint8_t kTokenIdLength = sizeof(INIT_TOKEN_PRI_REQUEST::ID);
// Bytes of the token id after the date word that are random.
constexpr size_t kTokenIdRandomBytes = 4;

// A block may be omitted only as a null pointer with zero length; a null pointer with a non-zero
// length is rejected.
bool BlockIsGiven(const uint8_t* pBlock, uint32_t ulLength) { return pBlock != nullptr || ulLength == 0; }

}  // namespace

// Checks the parameter blocks and builds a header followed by the SO PIN, user PIN and label. It
// sends them as CMD_INIT_TOKEN_PRI, then drops everything loaded and reattaches the freshly
// formatted storage.
CK_RV CSlot::InitTokenPrivate(const INIT_TOKEN_PRI_PARAM* pParam) {
  if (pParam == nullptr) return CKR_ARGUMENTS_BAD;
  const INIT_TOKEN_PRI_PARAM& param = *pParam;
  if (!BlockIsGiven(param.pSOPin, param.ulSOPinLen) || !BlockIsGiven(param.pUserPin, param.ulUserPinLen) ||
      !BlockIsGiven(param.pLabel, param.ulLabelLen) || !BlockIsGiven(param.pTokenName, param.ulTokenNameLen) ||
      param.ulTokenNameLen > kTokenNameMax)
    return CKR_ARGUMENTS_BAD;
  // The lengths are added as size_t, so three large 32-bit lengths cannot wrap below the limit
  // checked next.
  const size_t size = sizeof(INIT_TOKEN_PRI_REQUEST) + size_t{param.ulSOPinLen} + size_t{param.ulUserPinLen} +
                      size_t{param.ulLabelLen};
  if (size > IPC_MAX_MESSAGE_LEN) return CKR_ARGUMENTS_BAD;

  INIT_TOKEN_PRI_REQUEST head{};
  head.ucMode = param.ucMode;
  if (param.ulTokenNameLen != 0) std::memcpy(head.Name, param.pTokenName, param.ulTokenNameLen);
  head.ucNameLen = static_cast<uint8_t>(param.ulTokenNameLen);
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  if (gmtime_r(&now, &utc) == nullptr) return CKR_GENERAL_ERROR;
  // The ID starts with a date word built from the UTC time and ulIdTail, copied in host byte
  // order. Four random bytes from the module's OpenSSL context follow it. Any later ID bytes stay
  // zero from head{}.
  const uint32_t ulDate = TokenIdDateWord(utc, param.ulIdTail);
  std::memcpy(head.ID, &ulDate, sizeof ulDate);
  if (RAND_bytes_ex(ModuleLibCtx(), head.ID + sizeof ulDate, kTokenIdRandomBytes, 0) != 1) {
    MsgLogError(kTag, "CSlot::InitTokenPrivate() no random bytes for the token id");
    return CKR_GENERAL_ERROR;
  }
  head.ucIDLen = kTokenIdLength;
  head.ucAppParam1 = param.ucAppParam1;
  head.ucAppParam2 = param.ucAppParam2;
  head.ulAppSize1 = param.ulAppSize1;
  head.ulAppSize2 = param.ulAppSize2;
  // These lengths must list the blocks in the same order they are put below: SO PIN, user PIN,
  // label.
  head.ulBlockLen[0] = param.ulSOPinLen;
  head.ulBlockLen[1] = param.ulUserPinLen;
  head.ulBlockLen[2] = param.ulLabelLen;

  CK_RV rv = CKR_OK;
  {
    CCommandRequest request(size);
    request.Put(head)
        .PutBytes(param.pSOPin, param.ulSOPinLen)
        .PutBytes(param.pUserPin, param.ulUserPinLen)
        .PutBytes(param.pLabel, param.ulLabelLen);
    // Status is read once after all the puts, so a failure in any of them is caught here.
    rv = request.Status();
    if (rv != CKR_OK) return rv;
    // A daemon failure returns before UnloadAll, so the loaded objects stay untouched.
    if (m_Commander.Exec(m_ulSlotID, CMD_INIT_TOKEN_PRI, request.Data(), request.Size()) != CMDR_OK) {
      MsgLogError(kTag, "CSlot::InitTokenPrivate() the daemon did not initialise the private area");
      return CKR_GENERAL_ERROR;
    }
  }

  // The token is formatted afresh: nothing held of its old contents may be
  // written back over the new format.
  UnloadAll();
  if (m_pToken != nullptr) {
    m_pToken->ReleaseFAT8FS();
    // A failed reattach is only logged; the call still returns the daemon's success.
    const CK_RV refreshed = AttachFormattedToken();
    if (refreshed != CKR_OK)
      MsgLogError(kTag, "CSlot::InitTokenPrivate() the new storage cannot be attached (0x%lX)", refreshed);
  }
  // Runs even when the slot holds no token object.
  RelayInitialisation();
  return rv;
}
