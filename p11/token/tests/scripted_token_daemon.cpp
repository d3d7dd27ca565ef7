#include "p11/token/tests/scripted_token_daemon.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "daemon_protocol/ipc_codes.h"
#include "daemon_protocol/ipc_names.h"
#include "daemon_protocol/slot_info.h"
#include "daemon_protocol/slot_requests.h"
#include "daemon_protocol/token_state_touch.h"
#include "p11/fat8/fat8_file_system.h"
#include "runtime/env_override.h"
#include "tests/support/temp_dir.h"

namespace {

// Each PIN starts with this many tries and gets them back on a correct guess.
constexpr uint32_t kMaxTries = 3;

// Copies the fixed header at the front of the payload into *head, so the bytes need no alignment.
// It returns false when the payload is shorter than the header. Callers then check the total size
// against the lengths the header declares.
template <typename T>
bool Head(const std::vector<uint8_t>& payload, T* head) {
  if (payload.size() < sizeof *head) return false;
  std::memcpy(head, payload.data(), sizeof *head);
  return true;
}

// Four bytes of value in host byte order.
std::vector<uint8_t> U32(uint32_t value) {
  std::vector<uint8_t> bytes(4);
  std::memcpy(bytes.data(), &value, 4);
  return bytes;
}

}  // namespace

// m_Thread is declared last in the class, so the serving thread starts only after the FIFO, token
// and mutex it uses are built.
ScriptedTokenDaemon::ScriptedTokenDaemon(const std::string& envRoot)
    : m_EnvRoot(envRoot), m_Fifo({kSlotId}), m_Token(4368, 4368), m_Thread([this] { Serve(); }) {}

ScriptedTokenDaemon::~ScriptedTokenDaemon() {
  m_bStop = true;
  // An empty packet wakes the serving thread at once.
  const std::string fifo = our_test_namespace::IpcDirectory() + "/" + IpcServerFifoName(IPC_SERVER_NAME);
  // O_NONBLOCK makes opening a FIFO for writing fail at once when no reader has it open, rather
  // than block. In that case the join waits for the read to time out instead.
  const int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd >= 0) {
    const IPC_PACKET_HEADER wake{};
    (void)!write(fd, &wake, sizeof wake);
    close(fd);
  }
  m_Thread.join();
}

// Takes effect from the next request the thread answers; an empty handler removes the override.
void ScriptedTokenDaemon::On(uint32_t ulCode, Handler handler) {
  std::lock_guard<std::mutex> lock(m_Mutex);
  if (handler)
    m_Handlers[ulCode] = std::move(handler);
  else
    m_Handlers.erase(ulCode);
}

void ScriptedTokenDaemon::SetProperty(uint32_t ulPropId, std::vector<uint8_t> bytes) {
  std::lock_guard<std::mutex> lock(m_Mutex);
  m_Properties[ulPropId] = std::move(bytes);
}

void ScriptedTokenDaemon::SendChangeStamps(uint64_t ullGeneration) {
  std::lock_guard<std::mutex> lock(m_Mutex);
  m_ullGeneration = ullGeneration;
}

void ScriptedTokenDaemon::SendStateCounts(bool bCounts) {
  std::lock_guard<std::mutex> lock(m_Mutex);
  m_bStateCounts = bCounts;
}

// Adds to the same counts that served requests add to, so the next lock or unlock stamp shows the
// command as done by someone else.
void ScriptedTokenDaemon::CountForeignCommand(uint32_t ulCode, const std::vector<uint8_t>& payload) {
  std::lock_guard<std::mutex> lock(m_Mutex);
  CountTouch(&m_StateCounts, TokenStateTouchedBy(ulCode, payload.data(), static_cast<uint32_t>(payload.size())));
}

// Both PINs get their full tries back.
void ScriptedTokenDaemon::SetPins(std::string user, std::string so) {
  std::lock_guard<std::mutex> lock(m_Mutex);
  m_UserPin = Pin{std::move(user), kMaxTries};
  m_SOPin = Pin{std::move(so), kMaxTries};
}

// Returns a copy taken under the lock, so the caller can walk it while the thread keeps appending.
std::vector<ScriptedTokenDaemon::Request> ScriptedTokenDaemon::Requests() {
  std::lock_guard<std::mutex> lock(m_Mutex);
  return m_Requests;
}

// The elements are moved out of the temporary copy, not out of m_Requests.
std::vector<ScriptedTokenDaemon::Request> ScriptedTokenDaemon::RequestsWithCode(uint32_t ulCode) {
  std::vector<Request> found;
  for (Request& request : Requests())
    if (request.ulCode == ulCode) found.push_back(std::move(request));
  return found;
}

void ScriptedTokenDaemon::ForgetRequests() {
  std::lock_guard<std::mutex> lock(m_Mutex);
  m_Requests.clear();
}

// Counts every recorded request with the code, including those from before the call. So count is a
// total since the last ForgetRequests, not new arrivals. It returns false after five seconds.
bool ScriptedTokenDaemon::AwaitRequests(uint32_t ulCode, size_t count) {
  std::unique_lock<std::mutex> lock(m_Mutex);
  return m_Arrived.wait_for(lock, std::chrono::seconds(5), [&] {
    size_t seen = 0;
    for (const Request& request : m_Requests) seen += request.ulCode == ulCode ? 1 : 0;
    return seen >= count;
  });
}

uint32_t ScriptedTokenDaemon::UserTriesLeft() {
  std::lock_guard<std::mutex> lock(m_Mutex);
  return m_UserPin.ulTriesLeft;
}

void ScriptedTokenDaemon::Serve() {
  while (!m_bStop) {
    IPC_PACKET_HEADER header{};
    std::vector<uint8_t> payload;
    // Reads give up after a while, so the stop flag is seen.
    if (!m_Fifo.ReadRequest(&header, &payload) || m_bStop) continue;
    Answer answer;
    {
      std::lock_guard<std::mutex> lock(m_Mutex);
      // Recorded and signalled before the answer is built, so a waiter sees the request even when
      // its reply fails.
      m_Requests.push_back(Request{header.ulTargetId, header.ulCode, payload});
      m_Arrived.notify_all();
      // Notifications for the slot manager to relay get no answer.
      if (header.ulTargetId == 0 && IsRelayedNotification(header.ulCode)) continue;
      // Counted before it runs, as the daemon counts.
      if (header.ulTargetId == kSlotId)
        CountTouch(&m_StateCounts,
                   TokenStateTouchedBy(header.ulCode, payload.data(), static_cast<uint32_t>(payload.size())));
      // Answered with m_Mutex held. A handler therefore must not call this object's locking
      // methods, such as Requests or On, because std::mutex is not recursive.
      answer = AnswerOf(header.ulCode, payload);
    }
    // The reply is written outside the lock, so test-thread calls never wait on the FIFO.
    m_Fifo.Reply(header, answer.ulCode, answer.data);
  }
}

// A handler overrides every command, including the slot list and environment root.
ScriptedTokenDaemon::Answer ScriptedTokenDaemon::AnswerOf(uint32_t ulCode, const std::vector<uint8_t>& payload) {
  const auto handler = m_Handlers.find(ulCode);
  if (handler != m_Handlers.end()) return handler->second(payload);
  switch (ulCode) {
    case CMD_GET_SLOT_LIST: {
      const SLOT_LIST_ENTRY entry = {kSlotId, 1};
      const auto* p = reinterpret_cast<const uint8_t*>(&entry);
      return {CMDR_OK, std::vector<uint8_t>(p, p + sizeof entry)};
    }
    case CMD_GET_ENV_ROOT: {
      std::vector<uint8_t> root(m_EnvRoot.begin(), m_EnvRoot.end());
      // The root goes out with a terminating NUL.
      root.push_back(0);
      return {CMDR_OK, root};
    }
    default: return TokenAnswer(ulCode, payload);
  }
}

// A locked PIN is refused without comparing. A wrong value spends a try, and the try that reaches
// 0 already answers locked: starting from 3 tries, three wrong guesses give INCORRECT, INCORRECT,
// LOCKED.
ScriptedTokenDaemon::Answer ScriptedTokenDaemon::Verify(Pin& pin, const uint8_t* pValue, uint32_t ulLength) {
  if (pin.ulTriesLeft == 0) return {CMDR_PIN_LOCKED, {}};
  if (std::string(reinterpret_cast<const char*>(pValue), ulLength) == pin.value) {
    pin.ulTriesLeft = kMaxTries;
    return {CMDR_OK, {}};
  }
  return {--pin.ulTriesLeft == 0 ? CMDR_PIN_LOCKED : CMDR_PIN_INCORRECT, {}};
}

ScriptedTokenDaemon::Answer ScriptedTokenDaemon::TokenAnswer(uint32_t ulCode, const std::vector<uint8_t>& payload) {
  const uint8_t* body = payload.data();
  // A token pulled by CMemoryToken::FailWrite answers no file command.
  if (m_Token.Gone()) {
    switch (ulCode) {
      // A write to a gone token still moves the selected file's change count, so stamps report the
      // attempt.
      case CMD_WRITE: m_Token.CountChange(m_Token.m_ucSelected); [[fallthrough]];
      case CMD_OPEN_FILE:
      case CMD_READ:
      case CMD_READ_CACHE:
      case CMD_WRITE_CACHE: return {CMDR_TOKEN_NOT_PRESENT, {}};
      default: break;
    }
  }
  switch (ulCode) {
    case CMD_LOCK_TOKEN:
    case CMD_UNLOCK_TOKEN: {
      // Generation 0 means the reply carries no stamp bytes at all.
      if (m_ullGeneration == 0) return {CMDR_OK, {}};
      const TOKEN_STATE_STAMP stamp = {
          {m_ullGeneration, m_Token.ChangesTo(REAL_FILE_PUBLIC), m_Token.ChangesTo(REAL_FILE_PRIVATE)},
          m_StateCounts};
      const auto* p = reinterpret_cast<const uint8_t*>(&stamp);
      // The reply holds the whole stamp with counts, or only its files part.
      return {CMDR_OK, std::vector<uint8_t>(p, p + (m_bStateCounts ? sizeof stamp : sizeof stamp.files))};
    }
    case CMD_CHANGE_TO_PKI_APP: return {CMDR_OK, {}};
    case CMD_GET_PROPERTY: {
      uint32_t id = 0;
      // The property id is the first 32-bit word of the payload.
      if (!Head(payload, &id)) return {CMDR_ARGUMENTS_BAD, {}};
      const auto found = m_Properties.find(id);
      if (found == m_Properties.end()) return {CMDR_NOT_SUPPORTED, {}};
      return {CMDR_OK, found->second};
    }
    case CMD_SET_PROPERTY: {
      SET_PROPERTY_REQUEST head;
      // The payload must be exactly the header plus ulDataLen bytes; any extra or missing byte is
      // refused.
      if (!Head(payload, &head) || payload.size() != sizeof head + head.ulDataLen) return {CMDR_ARGUMENTS_BAD, {}};
      m_Properties[head.ulPropId].assign(body + sizeof head, body + payload.size());
      return {CMDR_OK, {}};
    }
    case CMD_VERIFY_PIN: {
      PIN_VERIFY_REQUEST head;
      if (!Head(payload, &head) || payload.size() != sizeof head + head.ulPinLen) return {CMDR_ARGUMENTS_BAD, {}};
      // Type 0 picks the user PIN; any other value picks the SO PIN.
      return Verify(head.ulPinType == 0 ? m_UserPin : m_SOPin, body + sizeof head, head.ulPinLen);
    }
    case CMD_CHANGE_PIN: {
      PIN_CHANGE_REQUEST head;
      if (!Head(payload, &head) || payload.size() != sizeof head + head.ulOldPinLen + head.ulNewPinLen)
        return {CMDR_ARGUMENTS_BAD, {}};
      Pin& pin = head.ulPinType == 0 ? m_UserPin : m_SOPin;
      // The old PIN is checked with normal try accounting, and the new value is stored only on
      // success. Verify has already restored its tries by then.
      const Answer verified = Verify(pin, body + sizeof head, head.ulOldPinLen);
      if (verified.ulCode == CMDR_OK)
        pin.value.assign(reinterpret_cast<const char*>(body) + sizeof head + head.ulOldPinLen, head.ulNewPinLen);
      return verified;
    }
    case CMD_INIT_PIN: {
      PIN_INIT_REQUEST head;
      if (!Head(payload, &head) || head.ulPinType != PIN_TYPE_INIT_USER ||
          payload.size() != sizeof head + head.ulSOPinLen + head.ulUserPinLen)
        return {CMDR_ARGUMENTS_BAD, {}};
      // Needs the SO PIN; the new user PIN starts with full tries.
      const Answer verified = Verify(m_SOPin, body + sizeof head, head.ulSOPinLen);
      if (verified.ulCode == CMDR_OK)
        m_UserPin = Pin{std::string(reinterpret_cast<const char*>(body) + sizeof head + head.ulSOPinLen,
                                    head.ulUserPinLen),
                        kMaxTries};
      return verified;
    }
    case CMD_OPEN_FILE: {
      // Only files 2 and 3 can be selected. The reply is the selected file's size as one 32-bit
      // word.
      if (payload.size() != 1 || (body[0] != 2 && body[0] != 3)) return {CMDR_ARGUMENTS_BAD, {}};
      m_Token.m_ucSelected = body[0];
      return {CMDR_OK, U32(static_cast<uint32_t>(m_Token.File(body[0]).size()))};
    }
    case CMD_READ: {
      FILE_READ_REQUEST head;
      // A read needs a file picked by an earlier CMD_OPEN_FILE.
      if (!Head(payload, &head) || m_Token.m_ucSelected == 0) return {CMDR_ARGUMENTS_BAD, {}};
      const std::vector<uint8_t>& file = m_Token.File(m_Token.m_ucSelected);
      // Summed in 64 bits so the range check cannot wrap. An offset of 0xFFFFFFF0 with a length of
      // 0x20 would come to 0x10 in 32 bits and pass.
      if (uint64_t{head.ulOffset} + head.ulLength > file.size()) return {CMDR_FUNCTION_FAILED, {}};
      ++m_Token.m_ulReads;
      return {CMDR_OK, std::vector<uint8_t>(file.begin() + head.ulOffset, file.begin() + head.ulOffset + head.ulLength)};
    }
    case CMD_WRITE: {
      FILE_WRITE_REQUEST head;
      // A refused write still counts as a change to the selected file, as does the range failure
      // below.
      if (!Head(payload, &head) || m_Token.m_ucSelected == 0 || payload.size() != sizeof head + head.ulLength) {
        m_Token.CountChange(m_Token.m_ucSelected);
        return {CMDR_ARGUMENTS_BAD, {}};
      }
      if (uint64_t{head.ulOffset} + head.ulLength > m_Token.File(m_Token.m_ucSelected).size()) {
        m_Token.CountChange(m_Token.m_ucSelected);
        return {CMDR_FUNCTION_FAILED, {}};
      }
      if (m_Token.Write(head.ulOffset, head.ulLength, body + sizeof head)) return {CMDR_OK, {}};
      // TOKEN_NOT_PRESENT when the write itself pulled the token, otherwise GENERAL_ERROR.
      return {m_Token.Gone() ? CMDR_TOKEN_NOT_PRESENT : CMDR_GENERAL_ERROR, {}};
    }
    case CMD_READ_CACHE: {
      CACHE_READ_REQUEST head;
      if (!Head(payload, &head)) return {CMDR_ARGUMENTS_BAD, {}};
      // Always answered OK; CacheAnswer decides the bytes.
      return {CMDR_OK, m_Token.CacheAnswer(head.ucFileIndex, head.ulFileId, head.ulLength)};
    }
    case CMD_WRITE_CACHE: {
      CACHE_WRITE_REQUEST head;
      if (!Head(payload, &head) || payload.size() != sizeof head + head.ulLength) return {CMDR_ARGUMENTS_BAD, {}};
      // Replace mode overwrites the entry; any other mode only fills an entry that is not there
      // yet.
      if (head.ucMode == CACHE_MODE_REPLACE || !m_Token.HasCacheEntry(head.ucFileIndex, head.ulFileId))
        m_Token.SetCacheEntry(head.ucFileIndex, head.ulFileId,
                              std::vector<uint8_t>(body + sizeof head, body + payload.size()));
      return {CMDR_OK, {}};
    }
    default: return {CMDR_UNKNOWN_COMMAND, {}};
  }
}

// The daemon is already serving when the volumes are formatted. If formatting fails, the returned
// null destroys it, which stops and joins its thread.
std::unique_ptr<ScriptedTokenDaemon> ScriptedTokenDaemon::ForModule(const std::string& envRoot,
                                                                    const std::string& userPin,
                                                                    const std::string& soPin) {
  // Its result is not checked, so an existing conf directory is reused.
  mkdir((envRoot + "/conf").c_str(), 0700);
  qvtest::WriteFile(envRoot + "/conf/msglog.cfg", "LOG_TO_FILE\nP11_OUT=error\nP11_IN=error\n");
  auto daemon = std::make_unique<ScriptedTokenDaemon>(envRoot);
  daemon->SetPins(userPin, soPin);
  daemon->On(CMD_REGISTER_CLIENT, [](const std::vector<uint8_t>&) { return Answer{CMDR_OK, {}}; });
  // The two file views write straight into the daemon's token and are needed only while
  // formatting.
  CMemoryRealFile pub(daemon->Token(), REAL_FILE_PUBLIC);
  CMemoryRealFile pri(daemon->Token(), REAL_FILE_PRIVATE);
  CFAT8FileSystem fs;
  if (fs.FormatVolume(&pub) == nullptr || fs.FormatVolume(&pri) == nullptr) return nullptr;
  return daemon;
}
