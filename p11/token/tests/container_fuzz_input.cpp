/*
 * Drives one fuzz input end to end. WriteVolume lays the input's files on a fresh copy of the
 * formatted public volume, then the token re-attaches its storage and lists containers under the
 * slot lock. The result is checked against the names read straight from the records. A single Rig,
 * built once per process by TheRig, holds the daemon, slot and token, so each input restores the
 * formatted image before use. The checks cover the volume bytes, out-of-range reads, the return
 * value, the reported length, every byte of the buffer and the token's container map.
 */
#include "p11/token/tests/container_fuzz_input.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <map>
#include <set>

#include "daemon_protocol/ipc_names.h"
#include "daemon_protocol/ipc_results.h"
#include "p11/client/ipc_client.h"
#include "p11/client/scoped_lock_slot_helper.h"
#include "p11/client/tests/test_slot.h"
#include "p11/fat8/fat8_file_system.h"
#include "p11/fat8/fat8_volume.h"
#include "p11/fat8/tests/fat8_session.h"
#include "p11/token/crypt_token.h"
#include "p11/token/tests/scripted_token_daemon.h"
#include "p11/token_records/fat8_records.h"
#include "p11/token_records/token_object_records.h"
#include "runtime/env_override.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The daemon serving the volume, the running IPC client, the slot and its
// token with the storage attached, made on the first input and kept to the
// end of the process; and the public data file as formatted.
struct Rig {
  std::unique_ptr<ScriptedTokenDaemon> daemon;
  CTestSlot slot{ScriptedTokenDaemon::kSlotId};
  // Declared after slot, so the slot is built first and the token gets its address.
  CCryptToken token{&slot, &slot};
  Bytes formatted;
  bool bReady = false;
};

Rig* TheRig(std::string* pWhy) {
  static Rig* const rig = [] {
    auto* made = new Rig;
    made->daemon = std::make_unique<ScriptedTokenDaemon>(our_test_namespace::IpcDirectory());
    for (uint8_t index : {REAL_FILE_PUBLIC, REAL_FILE_PRIVATE}) {
      CMemoryRealFile file(made->daemon->Token(), index);
      CFAT8FileSystem fs;
      // Any failed step leaves bReady false, and since the rig is built only once, every later
      // input fails with the same reason.
      if (fs.FormatVolume(&file) == nullptr) return made;
    }
    made->formatted = made->daemon->Token().File(REAL_FILE_PUBLIC);
    IpcClient::GetInstance()->SetServerName(IPC_SERVER_NAME);
    if (IpcClient::GetInstance()->Start() != IPC_OK) return made;
    CScopedLockSlotHelper transaction(&made->slot);
    if (made->token.LockToken() != CKR_OK) return made;
    made->bReady = made->token.InitializeFAT8FS();
    made->token.UnlockToken();
    return made;
  }();
  if (!rig->bReady) {
    *pWhy = "the token's storage cannot be attached over the daemon of the run";
    return nullptr;
  }
  return rig;
}

bool Fail(std::string* pWhy, const std::string& why) {
  *pWhy = why;
  return false;
}

// The name a record holds by its format: a big-endian length N (the name
// with its NUL) from 2 to 261 inside the file, the name's only NUL at its
// end. Empty when it holds none.
std::string NameIn(const Bytes& record) {
  if (record.size() < CONTAINER_RECORD_NAME_OFFSET) return {};
  // For "alpha" the length bytes are 00 06, so n is 6, and the five bytes before the final NUL
  // must hold no NUL.
  const size_t n = static_cast<size_t>(record[0]) << 8 | record[1];
  if (n < 2 || n > CONTAINER_NAME_MAX + 1 || CONTAINER_RECORD_NAME_OFFSET + n > record.size()) return {};
  const auto begin = record.begin() + CONTAINER_RECORD_NAME_OFFSET;
  if (std::find(begin, begin + static_cast<std::ptrdiff_t>(n - 1), 0) != begin + static_cast<std::ptrdiff_t>(n - 1) ||
      begin[static_cast<std::ptrdiff_t>(n - 1)] != 0)
    return {};
  return std::string(begin, begin + static_cast<std::ptrdiff_t>(n - 1));
}

// Writes the input's files onto a freshly formatted public volume; the
// records in directory order, each with its file id.
bool WriteVolume(Rig& rig, const uint8_t* pData, size_t size, std::vector<std::pair<uint8_t, Bytes>>* pRecords) {
  CMemoryToken& memory = rig.daemon->Token();
  memory.File(REAL_FILE_PUBLIC) = rig.formatted;
  // Restores the formatted image and drops the in-memory token's cache, so nothing of the previous
  // input carries over.
  memory.ForgetCache();
  CMemoryRealFile file(memory, REAL_FILE_PUBLIC);
  CFAT8FileSystem fs;
  CFAT8Volume* pVolume = fs.OpenVolume(&file);
  if (pVolume == nullptr || !pVolume->Mount(true)) return false;
  std::map<uint8_t, Bytes> records;
  // Byte 0 is the room choice. A tail shorter than a 4-byte header is ignored, and a declared
  // length of 256 with 10 bytes left takes those 10.
  for (size_t at = 1; at + 4 <= size;) {
    const uint8_t ucId = pData[at];
    const bool bRecord = (pData[at + 1] & 1) != 0;
    const size_t length = std::min<size_t>(pData[at + 2] | pData[at + 3] << 8, size - at - 4);
    const Bytes bytes(pData + at + 4, pData + at + 4 + length);
    at += 4 + length;
    // Ids 0 and 1 and a repeated id skip the file, but its bytes are still consumed.
    if (ucId < 2 || pVolume->FileExists(ucId)) continue;
    if (!SaveFile(pVolume, ucId, bRecord ? FAT8_ATTR_CONTAINER : FAT8_ATTR_PLAIN, bytes)) {
      // A file that cannot be saved is deleted and left out of the records.
      pVolume->DeleteFile(ucId);
      continue;
    }
    if (bRecord) records[ucId] = bytes;
  }
  uint8_t ids[256];
  uint8_t ucCount = 255;
  if (!pVolume->GetFileList(&ucCount, ids)) return false;
  // Only files saved as records are kept, in the order the directory lists them.
  for (uint8_t i = 0; i < ucCount; ++i) {
    const auto found = records.find(ids[i]);
    if (found != records.end()) pRecords->emplace_back(found->first, found->second);
  }
  return pVolume->Unmount();
}

}  // namespace

std::vector<std::string> ContainerFuzzLocks() {
  return {IpcInstanceLockName(IPC_SERVER_NAME), IpcSlotMutexName(ScriptedTokenDaemon::kSlotId)};
}

bool RunContainerFuzzInput(const uint8_t* pData, size_t size, std::string* pWhy) {
  Rig* rig = TheRig(pWhy);
  if (rig == nullptr) return false;
  if (size < 1) return true;
  // Indexes 0 and 1 both give a room of 0, but only index 0 passes no buffer, asking for the
  // length alone.
  static const CK_ULONG kRooms[] = {0, 0, 1, 2, 8, 40, 300, 4096};
  const bool bBuffer = pData[0] % 8 != 0;
  const CK_ULONG ulRoom = kRooms[pData[0] % 8];

  std::vector<std::pair<uint8_t, Bytes>> records;
  if (!WriteVolume(*rig, pData, size, &records)) return Fail(pWhy, "the input's files cannot be written");
  // What the records call for: the first of each valid name.
  std::vector<std::pair<std::string, uint8_t>> named;
  std::set<std::string> seen;
  for (const auto& [ucId, bytes] : records) {
    const std::string name = NameIn(bytes);
    // The first record of each valid name is kept with its file id. Later duplicates and nameless
    // records are dropped.
    if (!name.empty() && seen.insert(name).second) named.emplace_back(name, ucId);
  }
  std::string list;
  for (const auto& entry : named) list += entry.first + '\0';
  list += '\0';

  CMemoryToken& memory = rig->daemon->Token();
  const Bytes before = memory.File(REAL_FILE_PUBLIC);
  const uint32_t ulOutOfRange = memory.m_ulOutOfRange;
  const auto buffer = std::unique_ptr<char[]>(new char[ulRoom]);
  // The 0x7F fill shows any byte the listing leaves untouched, since every byte of the room must
  // later equal the list or be zero.
  std::memset(buffer.get(), 0x7F, ulRoom);
  CK_ULONG ulLength = ulRoom;
  CK_RV rv;
  {
    CScopedLockSlotHelper transaction(&rig->slot);
    rv = rig->token.LockToken();
    // The volume is attached afresh: its header's change count starts from
    // the formatted one at every input, so the held directory would pass for
    // current.
    rig->token.ReleaseFAT8FS();
    if (rv == CKR_OK && !rig->token.InitializeFAT8FS()) rv = CKR_GENERAL_ERROR;
    if (rv == CKR_OK) rv = rig->token.BoundsPKIEnviroment();
    if (rv == CKR_OK) rv = rig->token.ListContainers(bBuffer ? buffer.get() : nullptr, &ulLength);
    rig->token.UnlockToken();
  }

  if (memory.File(REAL_FILE_PUBLIC) != before) return Fail(pWhy, "listing the containers changed the volume");
  if (memory.m_ulOutOfRange != ulOutOfRange) return Fail(pWhy, "the listing reached outside the data file");
  // A listing reads at most 200 records.
  if (records.size() > 200) {
    if (rv != CKR_GENERAL_ERROR) return Fail(pWhy, "more than 200 records were listed");
    return true;
  }
  // With names alpha and beta the list is alpha NUL beta NUL NUL, 12 bytes. A room of 8 must give
  // CKR_BUFFER_TOO_SMALL, still report 12, and hold only list bytes or zeros.
  const bool bShort = bBuffer && ulRoom < list.size();
  if (rv != (bShort ? CKR_BUFFER_TOO_SMALL : CKR_OK))
    return Fail(pWhy, "the listing of " + std::to_string(named.size()) + " containers returned " + std::to_string(rv));
  if (ulLength != list.size())
    return Fail(pWhy, "a list of " + std::to_string(list.size()) + " bytes was reported as " + std::to_string(ulLength));
  for (CK_ULONG i = 0; bBuffer && i < ulRoom; ++i) {
    const char expected = i < list.size() ? list[i] : '\0';
    if (buffer[i] != expected && (!bShort || buffer[i] != '\0'))
      return Fail(pWhy, "the listing's buffer differs from the list at byte " + std::to_string(i));
  }
  const std::map<std::string, CCryptToken::Container>& containers = rig->token.Containers();
  // Equal sizes, plus each name found with its id, mean the map holds exactly the expected names.
  if (containers.size() != named.size()) return Fail(pWhy, "the container map holds other names than the records");
  for (const auto& [name, ucId] : named) {
    const auto found = containers.find(name);
    if (found == containers.end() || found->second.ucFileId != ucId)
      return Fail(pWhy, "the container \"" + name + "\" is not mapped to its record " + std::to_string(ucId));
  }
  return true;
}
