// The slot's data-file and file-cache commands.
#include <cstring>
#include <limits>
#include <utility>

#include "daemon_protocol/ipc_codes.h"
#include "daemon_protocol/slot_requests.h"
#include "runtime/msg_log.h"
#include "slotd/slot.h"

namespace {
const char kTag[] = "IPC_SERVER";

// Files of the private data area hold private objects; they never enter the
// cache, which every local process can read. Such reads miss, and the module
// then reads the token itself, behind the PIN.
constexpr uint8_t kPrivateFileIndex = TSP_FILE_INDEX_PRIVATE;

// By value: the request fields are packed.
std::pair<uint8_t, uint32_t> CacheKey(uint8_t ucFileIndex, uint32_t ulFileId) { return {ucFileIndex, ulFileId}; }
}  // namespace

uint32_t qvCSlot::cmdOpenFile() {
  if (uint32_t rv = IsCardPresent()) return rv;
  FILE_OPEN_REQUEST request;
  if (m_ulCurPayloadLen != sizeof request) return SetResult(CMDR_ARGUMENTS_BAD);
  std::memcpy(&request, m_pCurPayload, sizeof request);
  _TSP_FILE_INFO info{};
  const uint32_t rv = MapTspResult(m_Tsp.OpenFile(request.ucFileIndex, &info));
  if (rv != CMDR_OK) {
    m_ucOpenFileIndex = 0;
    return SetResult(rv);
  }
  m_ucOpenFileIndex = request.ucFileIndex;
  return SetResult(CMDR_OK, &info, sizeof info);
}

uint32_t qvCSlot::cmdReadBinary() {
  if (m_ucOpenFileIndex == 0) return SetResult(CMDR_FILE_NOT_OPENED);
  FILE_READ_REQUEST request;
  if (m_ulCurPayloadLen != sizeof request || !ReadHead(&request) ||
      request.ulLength > kMaxReadLength) {
    MsgLogError(kTag, ">> CMD_READ <<  failed: CMDR_ARGUMENTS_BAD");
    return SetResult(CMDR_ARGUMENTS_BAD);
  }
  if (uint32_t rv = IsCardPresent()) return rv;
  WipedBuffer data;
  if (!data.Allocate(request.ulLength)) return SetResult(CMDR_HOST_MEMORY);
  uint32_t ulLen = request.ulLength;
  const uint32_t rv = MapTspResult(m_Tsp.ReadBinary(request.ulOffset, &ulLen, data.Data()));
  if (rv != CMDR_OK) return SetResult(rv);
  return SetResult(CMDR_OK, data.Data(), ulLen < request.ulLength ? ulLen : request.ulLength);
}

uint32_t qvCSlot::cmdWriteBinary() {
  if (m_ucOpenFileIndex == 0) return SetResult(CMDR_FILE_NOT_OPENED);
  // The open data file's cache entries went before the write ran (NoteChange);
  // the writer puts the new content back after its last write.
  FILE_WRITE_REQUEST head;
  if (m_ulCurPayloadLen <= sizeof head || !ReadHead(&head) ||
      head.ulLength > m_ulCurPayloadLen - sizeof head)
    return SetResult(CMDR_ARGUMENTS_BAD);
  if (uint32_t rv = IsCardPresent()) return rv;
  uint32_t ulLen = head.ulLength;
  return Reply(m_Tsp.WriteBinary(head.ulOffset, &ulLen, m_pCurPayload + sizeof head));
}

uint32_t qvCSlot::cmdReadCache() {
  CACHE_READ_REQUEST request;
  if (m_ulCurPayloadLen != sizeof request || !ReadHead(&request) ||
      request.ulLength > kMaxReadLength) {
    MsgLogError(kTag, ">> CMD_READ_CACHE <<  failed: CMDR_ARGUMENTS_BAD");
    return SetResult(CMDR_ARGUMENTS_BAD);
  }
  if (uint32_t rv = IsCardPresent()) return rv;
  WipedBuffer data;
  if (!data.Allocate(request.ulLength)) return SetResult(CMDR_HOST_MEMORY);
  const auto entry = m_FileCache.find(CacheKey(request.ucFileIndex, request.ulFileId));
  if (request.ucFileIndex == kPrivateFileIndex || entry == m_FileCache.end())
    return SetResult(CMDR_OK);
  const size_t copied = std::min<size_t>(request.ulLength, entry->second.Size());
  if (copied != 0) std::memcpy(data.Data(), entry->second.Data(), copied);
  return SetResult(CMDR_OK, data.Data(), request.ulLength);
}

uint32_t qvCSlot::cmdWriteCache() {
  CACHE_WRITE_REQUEST head;
  // An empty entry (a file of length 0) is a valid entry.
  if (!ReadHead(&head) || head.ulLength > m_ulCurPayloadLen - sizeof head) {
    MsgLogError(kTag, ">> CMD_WRITE_CACHE <<  failed: CMDR_ARGUMENTS_BAD");
    return SetResult(CMDR_ARGUMENTS_BAD);
  }
  if (uint32_t rv = IsCardPresent()) return rv;
  if (head.ucFileIndex == kPrivateFileIndex ||
      (head.ucMode != CACHE_MODE_KEEP && head.ucMode != CACHE_MODE_REPLACE))
    return SetResult(CMDR_OK);
  const auto key = CacheKey(head.ucFileIndex, head.ulFileId);
  auto existing = m_FileCache.find(key);
  if (existing != m_FileCache.end()) {
    if (head.ucMode == CACHE_MODE_KEEP) return SetResult(CMDR_OK);
    m_ulCacheBytes -= existing->second.Size();
    m_FileCache.erase(existing);
  }
  // A full cache stores nothing; the module then reads from the token.
  if (m_FileCache.size() >= kCacheMaxEntries || head.ulLength > kCacheMaxBytes - m_ulCacheBytes)
    return SetResult(CMDR_OK);
  WipedBuffer copy;
  if (!copy.Allocate(head.ulLength)) return SetResult(CMDR_OK);
  if (head.ulLength != 0) std::memcpy(copy.Data(), m_pCurPayload + sizeof head, head.ulLength);
  m_ulCacheBytes += head.ulLength;
  m_FileCache.emplace(key, std::move(copy));
  return SetResult(CMDR_OK);
}

void qvCSlot::DropCachedFiles(uint8_t ucFileIndex) {
  const auto first = m_FileCache.lower_bound({ucFileIndex, 0});
  const auto last = m_FileCache.upper_bound({ucFileIndex, std::numeric_limits<uint32_t>::max()});
  for (auto entry = first; entry != last; ++entry) m_ulCacheBytes -= entry->second.Size();
  m_FileCache.erase(first, last);
}
