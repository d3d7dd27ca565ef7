/*
 * Carries each operation on a token's real file to the daemon as one command on the slot's
 * channel, looking the slot up in the registry again on every call. Open asks the daemon for the
 * file's size and hands it to the wrapper. Reads and writes pass an offset and a length, and a
 * read's reply must match the length exactly. The cache calls act only for the public file. Failed
 * Exec calls add to m_ulFailedExchanges, every write is counted before its answer, and each write
 * records whether its failure meant the token was gone.
 */
#include "p11/token/io_command.h"

#include <string.h>

#include "daemon_protocol/ipc_codes.h"
#include "daemon_protocol/slot_requests.h"
#include "p11/client/command_request.h"
#include "p11/client/commander.h"
#include "p11/client/slot_registry.h"
#include "p11/client/token_owner.h"
#include "runtime/msg_log.h"

namespace {

const char* const kTag = "P11_IN";

}  // namespace

CIOCommand::CIOCommand(uint8_t ucRealFileIndex, CSlotRegistry* pSlots)
    : CIOWrapper(ucRealFileIndex), m_pSlots(pSlots) {}

qvCCommander* CIOCommand::SlotCommander() const {
  // A slot removed from the registry gives null here, and each operation turns that into a plain
  // false.
  CTokenOwner* slot = m_pSlots->FindSlot(m_ulSlotID);
  return slot != nullptr ? slot->GetCommander() : nullptr;
}

bool CIOCommand::OpenRealFile() {
  qvCCommander* cmd = SlotCommander();
  if (cmd == nullptr) {
    MsgLogError(kTag, "CIOCommand::OpenRealFile() Can not get the CSlot*.");
    return false;
  }
  FILE_OPEN_REQUEST request;
  GetRealFileIndex(&request.ucFileIndex);
  if (cmd->Exec(m_ulSlotID, CMD_OPEN_FILE, &request, sizeof request) != CMDR_OK) {
    ++m_ulFailedExchanges;
    MsgLogError(kTag, "CIOCommand::OpenRealFile() cmd.Exec() return error.");
    return false;
  }
  uint32_t size;
  // The reply starts with the file size as a 32-bit value in host byte order. A shorter reply is
  // refused without being counted as a failed exchange.
  if (cmd->Length() < sizeof size) {
    MsgLogError(kTag, "CIOCommand::OpenRealFile() cmd.Length()[%d] < sizeof(QV_FILE_INFO)[%d]",
                static_cast<int>(cmd->Length()), static_cast<int>(sizeof size));
    return false;
  }
  memcpy(&size, cmd->Data(), sizeof size);
  SetRealFileSize(size);
  return true;
}

bool CIOCommand::Close() { return true; }

bool CIOCommand::Read(uint32_t ulOffset, uint32_t ulLength, uint32_t* pulGot, uint8_t* pBuffer) {
  qvCCommander* cmd = SlotCommander();
  if (cmd == nullptr || pulGot == nullptr || (pBuffer == nullptr && ulLength != 0)) return false;
  const FILE_READ_REQUEST request = {ulOffset, ulLength};
  if (cmd->Exec(m_ulSlotID, CMD_READ, &request, sizeof request) != CMDR_OK) {
    ++m_ulFailedExchanges;
    return false;
  }
  // Only an exact-length reply is accepted. A short or long one is refused, is not counted as a
  // failed exchange and leaves *pulGot unset. A zero-length read still goes to the daemon and must
  // get an empty reply.
  if (cmd->Length() != ulLength) {
    MsgLogError(kTag, "Read file failed! want: %d, got %d", static_cast<int>(ulLength),
                static_cast<int>(cmd->Length()));
    return false;
  }
  if (ulLength != 0) memcpy(pBuffer, cmd->Data(), ulLength);
  *pulGot = ulLength;
  return true;
}

bool CIOCommand::Write(uint32_t ulOffset, uint32_t ulLength, uint32_t* pulPut,
                       const uint8_t* pData) {
  qvCCommander* cmd = SlotCommander();
  // Set before the argument checks, so a missing slot reports the token lost. Bad arguments with a
  // live slot clear the flag left by the previous write.
  m_bWriteLostToken = cmd == nullptr;
  if (cmd == nullptr || pulPut == nullptr || (pData == nullptr && ulLength != 0)) return false;
  // File bytes of the private volume hold key material: the request is wiped.
  CCommandRequest request(sizeof(FILE_WRITE_REQUEST) + static_cast<size_t>(ulLength));
  request.Put(FILE_WRITE_REQUEST{ulOffset, ulLength}).PutBytes(pData, ulLength);
  if (request.Status() != CKR_OK) return false;
  // Counted before Exec, so a write the daemon answers with an error still counts.
  ++m_ulWritesSent;
  const uint32_t ulResult = cmd->Exec(m_ulSlotID, CMD_WRITE, request.Data(), request.Size());
  m_bWriteLostToken = ulResult == CMDR_TOKEN_NOT_PRESENT || ulResult == CMDR_DEVICE_REMOVED ||
                      ulResult == CMDR_TOKEN_NOT_RECOGNIZED;
  if (ulResult != CMDR_OK) {
    ++m_ulFailedExchanges;
    return false;
  }
  *pulPut = ulLength;
  return true;
}

bool CIOCommand::CacheRead(uint8_t ucIndex, uint32_t ulFileId, uint32_t ulLength, uint16_t* pusGot,
                           uint8_t* pBuffer) {
  if (pusGot == nullptr) return false;
  *pusGot = 0;
  if (ucIndex != REAL_FILE_PUBLIC) return false;
  qvCCommander* cmd = SlotCommander();
  if (cmd == nullptr || (pBuffer == nullptr && ulLength != 0)) return false;
  const CACHE_READ_REQUEST request = {ucIndex, ulFileId, ulLength};
  if (cmd->Exec(m_ulSlotID, CMD_READ_CACHE, &request, sizeof request) != CMDR_OK) return false;
  const uint32_t got = cmd->Length();
  // An empty reply is a miss, and a reply longer than 65535 bytes cannot be reported through the
  // 16-bit count. When the reply is longer than the buffer, only ulLength bytes are copied, but
  // *pusGot holds the full reply length: a 300-byte entry read with ulLength 100 copies 100 and
  // reports 300.
  if (got == 0 || got > UINT16_MAX) return false;
  const uint32_t ulCopied = got < ulLength ? got : ulLength;
  if (ulCopied != 0) memcpy(pBuffer, cmd->Data(), ulCopied);
  *pusGot = static_cast<uint16_t>(got);
  return true;
}

bool CIOCommand::CacheWrite(uint8_t ucIndex, uint32_t ulFileId, uint32_t ulLength,
                            const uint8_t* pData, CacheMode mode) {
  // Success is reported for the private file although nothing is sent.
  if (ucIndex != REAL_FILE_PUBLIC) return true;
  qvCCommander* cmd = SlotCommander();
  if (cmd == nullptr || (pData == nullptr && ulLength != 0)) return false;
  CCommandRequest request(sizeof(CACHE_WRITE_REQUEST) + static_cast<size_t>(ulLength));
  const uint8_t ucMode = mode == CacheMode::kReplace ? CACHE_MODE_REPLACE : CACHE_MODE_KEEP;
  request.Put(CACHE_WRITE_REQUEST{ucIndex, ulFileId, ulLength, ucMode}).PutBytes(pData, ulLength);
  if (request.Status() != CKR_OK) return false;
  return cmd->Exec(m_ulSlotID, CMD_WRITE_CACHE, request.Data(), request.Size()) == CMDR_OK;
}
