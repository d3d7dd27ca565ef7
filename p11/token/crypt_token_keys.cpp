// The token access object's key and cryptographic commands: RSA key slots,
// the token's block ciphers, random bytes and the pass-through commands.
// Every length a reply states is checked before a byte of it is copied; an
// empty reply carries no data at all, and nothing is copied from it.
#include <algorithm>
#include <cstring>

#include "daemon_protocol/ipc_codes.h"
#include "daemon_protocol/slot_requests.h"
#include "library_interfaces/tsp_interface.h"
#include "p11/client/command_request.h"
#include "p11/client/commander.h"
#include "p11/token/crypt_token.h"
#include "qvp11/pkcs11_vendor.h"
#include "runtime/msg_log.h"

namespace {

// This is the log tag for every failure in this file.
const char* const kTag = "P11_IN";
// The longest output of an RSA operation: a 2048-bit modulus.
constexpr uint32_t kMaxRsaOutput = 256;
// Key types of the token's block ciphers in a key write.
constexpr uint32_t kKeyTypeSSF33 = 8;
constexpr uint32_t kKeyTypeSCB2 = 9;


}  // namespace

// ---------------------------------------------------------------- key slots

CK_RV CCryptToken::cmd_GenKeyPair(uint8_t ucKeyIndex, uint16_t usModulusBits) {
  // The public and private halves both go into the same slot index.
  GEN_KEY_PAIR_REQUEST fields{};
  fields.ucPubKeyIndex = ucKeyIndex;
  fields.ucPrvKeyIndex = ucKeyIndex;
  fields.ulModulusBits = usModulusBits;
  CCommandRequest request(sizeof fields);
  request.Put(fields);
  return Execute(CMD_GEN_KEY_PAIR, request, true, nullptr);
}

// The request carries the caller's room for both parts. The reply is a READ_KEY_REPLY header of
// two lengths, followed by the modulus and then the exponent. The modulus must fit whole, while
// the exponent is cut to at most 4 bytes and to the room. Example: N = 256 and E = 3 need a reply
// of header + 259 bytes, and a modulus room of 128 fails.
CK_RV CCryptToken::cmd_ReadPubKey(uint8_t ucKeyIndex, uint8_t* pModulus, CK_ULONG* pulModulusLen,
                                  uint8_t* pExponent, CK_ULONG* pulExponentLen) {
  if (pModulus == nullptr || pulModulusLen == nullptr || pExponent == nullptr || pulExponentLen == nullptr)
    return CKR_ARGUMENTS_BAD;
  CCommandRequest request(sizeof(READ_KEY_REQUEST));
  request.Put(READ_KEY_REQUEST{ucKeyIndex, KEY_TYPE_RSA_PUBLIC, CCommandRequest::WireLength(*pulModulusLen), CCommandRequest::WireLength(*pulExponentLen)});
  Reply reply;
  const CK_RV rv = Execute(CMD_READ_KEY, request, true, &reply);
  if (rv != CKR_OK) return rv;
  READ_KEY_REPLY lengths;
  // A reply shorter than the header carries no usable lengths.
  if (reply.ulLength < sizeof lengths) return CKR_FUNCTION_FAILED;
  std::memcpy(&lengths, reply.pData, sizeof lengths);
  // The sum is taken in 64 bits, so the two stated lengths cannot wrap below the reply's length.
  const uint64_t ullStated = uint64_t{sizeof lengths} + lengths.ulNLen + lengths.ulELen;
  if (ullStated > reply.ulLength || lengths.ulNLen > *pulModulusLen) {
    MsgLogError(kTag, "Read key reply states %u + %u bytes in %u; room %lu.", lengths.ulNLen, lengths.ulELen,
                reply.ulLength, static_cast<unsigned long>(*pulModulusLen));
    return CKR_FUNCTION_FAILED;
  }
  const uint8_t* pBytes = reply.pData + sizeof lengths;
  std::memcpy(pModulus, pBytes, lengths.ulNLen);
  *pulModulusLen = lengths.ulNLen;
  // The exponent is cut, not refused. For example, E = 3 with a room of 8 copies 3 bytes, and E =
  // 6 copies 4.
  const CK_ULONG ulExponent = std::min<CK_ULONG>({lengths.ulELen, 4, *pulExponentLen});
  std::memcpy(pExponent, pBytes + lengths.ulNLen, ulExponent);
  *pulExponentLen = ulExponent;
  return CKR_OK;
}

// Slots below TOKEN_STAMP_KEY_SLOTS keep their public half in m_KeySlotHalves. The held copy is
// used only outside a card change and only when its modulus fits the room. Otherwise the card is
// read, and a room too small for the modulus then fails in cmd_ReadPubKey.
CK_RV CCryptToken::ReadKeySlotPublicHalf(uint8_t ucKeyIndex, uint8_t* pModulus, CK_ULONG* pulModulusLen,
                                         uint8_t* pExponent, CK_ULONG* pulExponentLen) {
  if (pModulus == nullptr || pulModulusLen == nullptr || pExponent == nullptr || pulExponentLen == nullptr)
    return CKR_ARGUMENTS_BAD;
  KeySlotHalf* pHeld = ucKeyIndex < TOKEN_STAMP_KEY_SLOTS ? &m_KeySlotHalves[ucKeyIndex] : nullptr;
  if (pHeld != nullptr && pHeld->bHeld && !InCardChange() && pHeld->modulus.size() <= *pulModulusLen) {
    std::memcpy(pModulus, pHeld->modulus.data(), pHeld->modulus.size());
    *pulModulusLen = pHeld->modulus.size();
    // The held exponent is cut to the room. For example, 3 held bytes with a room of 2 gives 2.
    const CK_ULONG ulExponent = std::min<CK_ULONG>(pHeld->exponent.size(), *pulExponentLen);
    std::memcpy(pExponent, pHeld->exponent.data(), ulExponent);
    *pulExponentLen = ulExponent;
    return CKR_OK;
  }
  // Kept only when read after a stamp that counts the slot: what moves the
  // count from then on drops it.
  const bool bKeep = pHeld != nullptr && m_Changes.StateKnown() && *pulExponentLen >= 4;
  // An exponent room of at least 4 means the kept exponent is never shorter than what
  // cmd_ReadPubKey would give for the slot.
  const CK_RV rv = cmd_ReadPubKey(ucKeyIndex, pModulus, pulModulusLen, pExponent, pulExponentLen);
  if (rv != CKR_OK || !bKeep) return rv;
  pHeld->modulus.assign(pModulus, pModulus + *pulModulusLen);
  pHeld->exponent.assign(pExponent, pExponent + *pulExponentLen);
  pHeld->bHeld = true;
  return CKR_OK;
}

// The request is the slot header, then both lengths, then the modulus and the exponent, in that
// order.
CK_RV CCryptToken::cmd_WriteRSAPubKey(uint8_t ucKeyIndex, const uint8_t* pModulus, CK_ULONG ulModulusLen,
                                      const uint8_t* pExponent, CK_ULONG ulExponentLen) {
  CCommandRequest request(sizeof(WRITE_KEY_REQUEST) + sizeof(WRITE_PUBLIC_KEY_LENGTHS) + ulModulusLen +
                          ulExponentLen);
  request.Put(WRITE_KEY_REQUEST{ucKeyIndex, KEY_TYPE_RSA_PUBLIC})
      .Put(WRITE_PUBLIC_KEY_LENGTHS{CCommandRequest::WireLength(ulModulusLen), CCommandRequest::WireLength(ulExponentLen)})
      .PutBytes(pModulus, ulModulusLen)
      .PutBytes(pExponent, ulExponentLen);
  return Execute(CMD_WRITE_KEY, request, true, nullptr);
}

CK_RV CCryptToken::cmd_WriteRSAPriKey(uint8_t ucKeyIndex, const uint8_t* pModulus, CK_ULONG ulModulusLen,
                                      const uint8_t* pPrivateExponent, CK_ULONG ulPrivateExponentLen,
                                      const uint8_t* pPrime1, CK_ULONG ulPrime1Len, const uint8_t* pPrime2,
                                      CK_ULONG ulPrime2Len, const uint8_t* pExponent1, CK_ULONG ulExponent1Len,
                                      const uint8_t* pExponent2, CK_ULONG ulExponent2Len,
                                      const uint8_t* pCoefficient, CK_ULONG ulCoefficientLen) {
  // In the order of the request; the public exponent is not part of it.
  const struct {
    const uint8_t* p;
    CK_ULONG ulLen;
  } components[8] = {{pModulus, ulModulusLen},   {nullptr, 0},
                     {pPrivateExponent, ulPrivateExponentLen},
                     {pPrime1, ulPrime1Len},     {pPrime2, ulPrime2Len},
                     {pExponent1, ulExponent1Len}, {pExponent2, ulExponent2Len},
                     {pCoefficient, ulCoefficientLen}};
  // One length per component, including the zero of the empty second entry.
  WRITE_PRIVATE_KEY_LENGTHS lengths{};
  size_t total = sizeof(WRITE_KEY_REQUEST) + sizeof lengths;
  for (size_t i = 0; i < 8; ++i) {
    lengths.ulComponentLen[i] = CCommandRequest::WireLength(components[i].ulLen);
    // Each component adds at most MAX_SIZE + 1 to the size reserved, which caps the total however
    // large a stated length is.
    total += std::min<CK_ULONG>(components[i].ulLen, CCommandRequest::MAX_SIZE + 1);
  }
  CCommandRequest request(total);
  request.Put(WRITE_KEY_REQUEST{ucKeyIndex, KEY_TYPE_RSA_PRIVATE}).Put(lengths);
  for (const auto& component : components) request.PutBytes(component.p, component.ulLen);
  return Execute(CMD_WRITE_KEY, request, true, nullptr);
}

// The key bytes follow the slot header with no length field, so the request's size is the only
// thing that gives the key's length.
CK_RV CCryptToken::WriteKey(uint8_t ucKeyIndex, uint32_t ulKeyType, const uint8_t* pKey, CK_ULONG ulLength) {
  CCommandRequest request(sizeof(WRITE_KEY_REQUEST) + ulLength);
  request.Put(WRITE_KEY_REQUEST{ucKeyIndex, ulKeyType}).PutBytes(pKey, ulLength);
  return Execute(CMD_WRITE_KEY, request, true, nullptr);
}

CK_RV CCryptToken::cmd_WriteSSF33Key(uint8_t ucKeyIndex, const uint8_t* pKey, CK_ULONG ulLength) {
  return WriteKey(ucKeyIndex, kKeyTypeSSF33, pKey, ulLength);
}

CK_RV CCryptToken::cmd_WriteSCB2Key(uint8_t ucKeyIndex, const uint8_t* pKey, CK_ULONG ulLength) {
  return WriteKey(ucKeyIndex, kKeyTypeSCB2, pKey, ulLength);
}

// ----------------------------------------------------------- key operations

CK_RV CCryptToken::KeyOperation(uint32_t ulCommand, uint8_t ucKeyIndex, uint32_t ulAlgorithm, const uint8_t* pIn,
                                CK_ULONG ulInLen, Reply* pReply) {
  // The header carries the slot, the mechanism and the input length, followed by the input. The
  // reply is left in pReply.
  CCommandRequest request(sizeof(KEY_OP_REQUEST) + ulInLen);
  request.Put(KEY_OP_REQUEST{ucKeyIndex, ulAlgorithm, CCommandRequest::WireLength(ulInLen)}).PutBytes(pIn, ulInLen);
  return Execute(ulCommand, request, true, pReply);
}

// With pOut null this only reports the length, but the operation still runs on the token. A reply
// longer than kMaxRsaOutput is refused before any copy. A short buffer gets the needed length and
// CKR_BUFFER_TOO_SMALL, and the reply is not kept, so the call has to be run again.
CK_RV CCryptToken::RsaOperation(uint32_t ulCommand, uint8_t ucKeyIndex, uint32_t ulAlgorithm, const uint8_t* pIn,
                                CK_ULONG ulInLen, uint8_t* pOut, CK_ULONG* pulOutLen) {
  if (pulOutLen == nullptr) return CKR_ARGUMENTS_BAD;
  Reply reply;
  const CK_RV rv = KeyOperation(ulCommand, ucKeyIndex, ulAlgorithm, pIn, ulInLen, &reply);
  if (rv != CKR_OK) return rv;
  if (reply.ulLength > kMaxRsaOutput) {
    MsgLogError(kTag, "RSA reply of %u bytes is longer than any modulus.", reply.ulLength);
    return CKR_FUNCTION_FAILED;
  }
  if (pOut != nullptr) {
    if (*pulOutLen < reply.ulLength) {
      *pulOutLen = reply.ulLength;
      return CKR_BUFFER_TOO_SMALL;
    }
    if (reply.ulLength != 0) std::memcpy(pOut, reply.pData, reply.ulLength);
  }
  *pulOutLen = reply.ulLength;
  return CKR_OK;
}

CK_RV CCryptToken::cmd_RSADecryptPKCS(uint8_t ucKeyIndex, const uint8_t* pIn, CK_ULONG ulInLen, uint8_t* pOut,
                                      CK_ULONG* pulOutLen) {
  // The decrypt and sign wrappers differ only in command and mechanism: CKM_RSA_PKCS for padded
  // operations, CKM_RSA_X_509 for raw ones.
  return RsaOperation(CMD_DECRYPT, ucKeyIndex, CKM_RSA_PKCS, pIn, ulInLen, pOut, pulOutLen);
}

CK_RV CCryptToken::cmd_RSADecryptRaw(uint8_t ucKeyIndex, const uint8_t* pIn, CK_ULONG ulInLen, uint8_t* pOut,
                                     CK_ULONG* pulOutLen) {
  return RsaOperation(CMD_DECRYPT, ucKeyIndex, CKM_RSA_X_509, pIn, ulInLen, pOut, pulOutLen);
}

CK_RV CCryptToken::cmd_RSASignPKCS(uint8_t ucKeyIndex, const uint8_t* pIn, CK_ULONG ulInLen, uint8_t* pOut,
                                   CK_ULONG* pulOutLen) {
  return RsaOperation(CMD_SIGN, ucKeyIndex, CKM_RSA_PKCS, pIn, ulInLen, pOut, pulOutLen);
}

CK_RV CCryptToken::cmd_RSASignRaw(uint8_t ucKeyIndex, const uint8_t* pIn, CK_ULONG ulInLen, uint8_t* pOut,
                                  CK_ULONG* pulOutLen) {
  return RsaOperation(CMD_SIGN, ucKeyIndex, CKM_RSA_X_509, pIn, ulInLen, pOut, pulOutLen);
}

// The output must be exactly as long as the input. With pOut null the result is discarded after
// that check.
CK_RV CCryptToken::BlockOperation(uint32_t ulCommand, uint8_t ucKeyIndex, uint32_t ulAlgorithm, const uint8_t* pIn,
                                  uint8_t* pOut, CK_ULONG ulLength) {
  Reply reply;
  const CK_RV rv = KeyOperation(ulCommand, ucKeyIndex, ulAlgorithm, pIn, ulLength, &reply);
  if (rv != CKR_OK) return rv;
  // Example: 32 bytes in and 16 back fails, and nothing is copied.
  if (reply.ulLength != ulLength) {
    MsgLogError(kTag, "Block cipher reply of %u bytes for %lu.", reply.ulLength, static_cast<unsigned long>(ulLength));
    return CKR_FUNCTION_FAILED;
  }
  if (pOut != nullptr && reply.ulLength != 0) std::memcpy(pOut, reply.pData, reply.ulLength);
  return CKR_OK;
}

CK_RV CCryptToken::cmd_SSF33Encrypt(uint8_t ucKeyIndex, const uint8_t* pIn, uint8_t* pOut, CK_ULONG ulLength) {
  return BlockOperation(CMD_ENCRYPT, ucKeyIndex, CKM_SSF33_ECB, pIn, pOut, ulLength);
}

CK_RV CCryptToken::cmd_SSF33Decrypt(uint8_t ucKeyIndex, const uint8_t* pIn, uint8_t* pOut, CK_ULONG ulLength) {
  return BlockOperation(CMD_DECRYPT, ucKeyIndex, CKM_SSF33_ECB, pIn, pOut, ulLength);
}

CK_RV CCryptToken::cmd_SCB2Encrypt(uint8_t ucKeyIndex, const uint8_t* pIn, uint8_t* pOut, CK_ULONG ulLength) {
  return BlockOperation(CMD_ENCRYPT, ucKeyIndex, CKM_SCB2_ECB, pIn, pOut, ulLength);
}

CK_RV CCryptToken::cmd_SCB2Decrypt(uint8_t ucKeyIndex, const uint8_t* pIn, uint8_t* pOut, CK_ULONG ulLength) {
  return BlockOperation(CMD_DECRYPT, ucKeyIndex, CKM_SCB2_ECB, pIn, pOut, ulLength);
}

// --------------------------------------------------------------------- random

CK_RV CCryptToken::cmd_GenRandom(uint8_t* pOut, CK_ULONG ulLength) {
  // A null buffer is allowed only for a length of 0.
  if (pOut == nullptr && ulLength != 0) return CKR_ARGUMENTS_BAD;
  // The request carries a 32-bit count, so larger lengths are refused rather than cut.
  if (ulLength > UINT32_MAX) return CKR_ARGUMENTS_BAD;
  CCommandRequest request(sizeof(GEN_RANDOM_REQUEST));
  request.Put(GEN_RANDOM_REQUEST{static_cast<uint32_t>(ulLength)});
  Reply reply;
  const CK_RV rv = Execute(CMD_GEN_RANDOM, request, true, &reply);
  if (rv != CKR_OK) return rv;
  // The reply must hold exactly the bytes asked for. For example, 16 asked and 8 given fails, and
  // nothing is copied.
  if (reply.ulLength != ulLength) return CKR_FUNCTION_FAILED;
  if (ulLength != 0) std::memcpy(pOut, reply.pData, ulLength);
  return CKR_OK;
}

// --------------------------------------------------------------- pass-through

uint32_t CCryptToken::PassThrough(uint32_t ulCommand, uint32_t ulCode, const uint8_t* pData, CK_ULONG ulLength,
                                  uint8_t* pOut, CK_ULONG* pulOutLen) {
  // Returns the daemon's result codes rather than CK_RV, except for the cast CKR_BUFFER_TOO_SMALL.
  // The sent command is noted whatever the daemon answers.
  qvCCommander* pChannel = Channel(Route::kLookUp);
  if (pChannel == nullptr) return CMDR_GENERAL_ERROR;
  CCommandRequest request(sizeof(EXTRA_CMD_REQUEST) + ulLength);
  request.Put(EXTRA_CMD_REQUEST{ulCode, CCommandRequest::WireLength(ulLength)}).PutBytes(pData, ulLength);
  // The request's own failures have the daemon's values (2 no memory, 7 bad arguments).
  if (request.Status() != CKR_OK) return static_cast<uint32_t>(request.Status());
  const uint32_t result = pChannel->Exec(m_ulSlotID, ulCommand, request.Data(), request.Size());
  NoteSentCommand(ulCommand, request);
  // Without a length pointer the reply is dropped.
  if (result != CMDR_OK || pulOutLen == nullptr) return result;
  const uint32_t ulReply = pChannel->Length();
  // A null buffer or a room of 0 makes this a size query: *pulLength gets the reply's length and
  // the result is CMDR_OK.
  if (pOut != nullptr && *pulOutLen != 0) {
    if (*pulOutLen < ulReply) {
      MsgLogError(kTag, "Extra command's buffer is tool small!");
      *pulOutLen = ulReply;
      return static_cast<uint32_t>(CKR_BUFFER_TOO_SMALL);
    }
    if (ulReply != 0) std::memcpy(pOut, pChannel->Data(), ulReply);
  }
  *pulOutLen = ulReply;
  return CMDR_OK;
}

uint32_t CCryptToken::cmd_DirectCommand(const uint8_t* pCommand, CK_ULONG ulLength, uint8_t* pOut,
                                        CK_ULONG* pulOutLen) {
  // A direct command is sent with code 0.
  return PassThrough(CMD_DIRECT_COMMAND, 0, pCommand, ulLength, pOut, pulOutLen);
}

uint32_t CCryptToken::cmd_ExtraCommand(uint32_t ulCode, const uint8_t* pData, CK_ULONG ulLength, uint8_t* pOut,
                                       CK_ULONG* pulOutLen) {
  return PassThrough(CMD_EXTRA_COMMAND, ulCode, pData, ulLength, pOut, pulOutLen);
}
