/*
 * Runs one fuzz input against the module's reply reading. A detached thread in this process plays
 * the daemon and answers each request from the input's answer bytes. A Reassembly applies the
 * channel's ordering contract to the packets sent, and the resulting Outcome is what the module
 * should report. RunReplyFuzzInput reads up to eight operation bytes and runs them on a Rig built
 * once for the whole process. It compares pass-through results with the recorded Outcomes and
 * checks other outputs against their rooms. The answer cursor and the outcome list are shared with
 * the daemon thread under its mutex. They are set before the operations and cleared after them.
 */
#include "p11/client/tests/reply_fuzz_input.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "daemon_protocol/ipc_codes.h"
#include "daemon_protocol/ipc_names.h"
#include "daemon_protocol/ipc_packet.h"
#include "daemon_protocol/ipc_results.h"
#include "p11/client/commander.h"
#include "p11/client/ipc_client.h"
#include "p11/client/tests/fake_daemon.h"
#include "p11/client/tests/test_slot.h"
#include "p11/token/crypt_token.h"
#include "p11/token/io_command.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The one slot the fake daemon lists and the test slot, token and real file all address.
constexpr uint32_t kSlotId = 0x52504C59;
// Caps the 2-byte length of a whole answer: 0xFFFF is clamped to 8192, which is also the largest
// room RunDirect offers.
constexpr size_t kMaxChunkedReply = 8192;
// The most data one packet can carry so that header plus data stay within 4096 bytes.
constexpr size_t kMaxPacketData = 4096 - IPC_HEADER_SIZE;
// A reply the module waits for longer than this is lost.
constexpr auto kReplyDeadline = std::chrono::seconds(10);

// Uses memcpy because the input gives no alignment; the value is read in host byte order.
uint32_t ReadU32(const uint8_t* p) {
  uint32_t value;
  std::memcpy(&value, p, sizeof value);
  return value;
}

// What the channel must make of one answer's packets: the reply's code and
// data once whole, else a failed exchange.
struct Outcome {
  // False means the module must report a failed exchange; a default Outcome is that failure.
  bool bWhole = false;
  uint32_t ulCode = 0;
  Bytes data;
};

// Follows the packets of one answer as the channel's contract takes them.
class Reassembly {
 public:
  // The first packet must start at offset 0 with a total no larger than IPC_MAX_MESSAGE_LEN. Each
  // later packet must repeat that total and start where the data so far ends. For example, total 6
  // with (0,"abc") then (3,"def") gives a whole "abcdef", while a second packet at offset 1 after
  // 2 bytes ends the exchange unfinished.
  void Take(const IPC_PACKET_HEADER& header, const uint8_t* pData) {
    if (m_bEnded) return;
    if (!m_bStarted) {
      if (header.ulOffset != 0 || header.ulTotalLen > IPC_MAX_MESSAGE_LEN) return End();
      m_bStarted = true;
      m_ulTotal = header.ulTotalLen;
    } else if (header.ulTotalLen != m_ulTotal || header.ulOffset != m_Outcome.data.size()) {
      return End();
    }
    // No underflow is possible: the data held never exceeds m_ulTotal. Data longer than the rest
    // ends the exchange instead of being cut.
    if (header.ulDataLen > m_ulTotal - m_Outcome.data.size()) return End();
    m_Outcome.data.insert(m_Outcome.data.end(), pData, pData + header.ulDataLen);
    // The reply's code is taken from the last packet accepted.
    m_Outcome.ulCode = header.ulCode;
    // A first packet with total 0 and no data completes at once with empty data.
    if (m_Outcome.data.size() == m_ulTotal) {
      m_Outcome.bWhole = true;
      m_bEnded = true;
    }
  }
  // Both an exchange ended early and one still open yield the failure Outcome.
  Outcome Result() const { return m_bEnded && m_Outcome.bWhole ? m_Outcome : Outcome{}; }

 private:
  void End() { m_bEnded = true; }

  bool m_bStarted = false;
  bool m_bEnded = false;
  uint32_t m_ulTotal = 0;
  Outcome m_Outcome;
};

// The daemon of the run: it answers each request from the current input and
// notes what the channel must make of each answer.
class ReplyDaemon {
 public:
  // m_Thread is the last member, so the FIFO and mutex exist before Serve runs. Detaching is
  // possible because the Rig holding this object is never destroyed and Serve never returns.
  ReplyDaemon() : m_Thread([this] { Serve(); }) { m_Thread.detach(); }

  // The buffer must stay readable until the next call; callers reset it to null after each input.
  void SetAnswers(const uint8_t* pData, size_t size) {
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_pAnswers = pData;
    m_ulLeft = size;
    m_Outcomes.clear();
  }
  std::vector<Outcome> Outcomes() {
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Outcomes;
  }

 private:
  // All or nothing: it takes no bytes unless count are left.
  bool Next(size_t count, const uint8_t** ppBytes) {
    if (m_ulLeft < count) return false;
    *ppBytes = m_pAnswers;
    m_pAnswers += count;
    m_ulLeft -= count;
    return true;
  }
  // Takes at most what is left; the caller learns the real count from how far m_pAnswers moved.
  const uint8_t* Take(size_t count) {
    count = std::min(count, m_ulLeft);
    const uint8_t* pBytes = m_pAnswers;
    m_pAnswers += count;
    m_ulLeft -= count;
    return pBytes;
  }

  void Serve() {
    for (;;) {
      IPC_PACKET_HEADER request{};
      Bytes payload;
      // A failed read is skipped and the loop waits for the next request.
      if (!m_Fifo.ReadRequest(&request, &payload)) continue;
      // Relayed notifications with target 0 get no answer and no Outcome, so each command request
      // adds exactly one Outcome.
      if (request.ulTargetId == 0 && IsRelayedNotification(request.ulCode)) continue;
      // Holding the lock through Answer makes SetAnswers wait for an answer in progress before
      // swapping the buffer.
      std::lock_guard<std::mutex> lock(m_Mutex);
      m_Outcomes.push_back(Answer(request));
    }
  }

  Outcome Answer(const IPC_PACKET_HEADER& request) {
    // The reply copies the request's routing fields; code, offset, totals and length start at
    // zero.
    IPC_PACKET_HEADER reply = {request.ulClientId, request.ulTargetId, request.ulSourceId, 0, 0, 0, 0};
    const uint8_t* pMode = nullptr;
    const uint8_t* pHead = nullptr;
    // With no mode byte, or a whole-mode answer lacking its 3 head bytes, the request gets
    // CMDR_FUNCTION_FAILED without data. That counts as a whole reply with that code.
    if (!Next(1, &pMode) || (*pMode % 4 == 0 && !Next(3, &pHead))) {
      m_Fifo.Reply(request, CMDR_FUNCTION_FAILED, {});
      return Outcome{true, CMDR_FUNCTION_FAILED, {}};
    }
    Reassembly reassembly;
    if (*pMode % 4 == 0) {
      // The length is little-endian: head bytes 0x88 0x13 give 5000, then it is cut to the bytes
      // left in the input.
      const size_t length = std::min<size_t>(pHead[1] | pHead[2] << 8, kMaxChunkedReply);
      const uint8_t* pData = Take(length);
      const Bytes data(pData, pData + std::min(length, static_cast<size_t>(m_pAnswers - pData)));
      m_Fifo.Reply(request, pHead[0], data);
      return Outcome{true, pHead[0], data};
    }
    // Modes 1 to 3 send that many packets of 11 head bytes each. The loop stops early when fewer
    // than 11 bytes remain.
    for (int i = 0; i < *pMode % 4 && Next(11, &pHead); ++i) {
      reply.ulCode = pHead[0];
      reply.ulOffset = ReadU32(pHead + 1);
      reply.ulTotalLen = ReadU32(pHead + 5);
      const size_t length = std::min<size_t>(pHead[9] | pHead[10] << 8, kMaxPacketData);
      const uint8_t* pData = Take(length);
      const Bytes data(pData, m_pAnswers);
      // The packet states the data actually present, not the length its head bytes asked for.
      reply.ulDataLen = static_cast<uint32_t>(data.size());
      m_Fifo.SendPacket(reply, data);
      // The reassembly sees the same header and data the module receives.
      reassembly.Take(reply, data.data());
    }
    // Out of order whatever came before: an exchange still open ends.
    reply.ulCode = CMDR_OK;
    reply.ulOffset = 0xFFFFFFFF;
    reply.ulTotalLen = 0;
    reply.ulDataLen = 0;
    m_Fifo.SendPacket(reply, {});
    // The closing out-of-order packet is not fed to the reassembly, so the Outcome reflects the
    // answer's own packets only.
    return reassembly.Result();
  }

  // The fake daemon lists kSlotId as its only slot.
  FakeDaemon m_Fifo{{kSlotId}};
  std::mutex m_Mutex;  // everything below
  const uint8_t* m_pAnswers = nullptr;
  size_t m_ulLeft = 0;
  std::vector<Outcome> m_Outcomes;
  std::thread m_Thread;
};

// Everything of the run, made on the first input and kept to the end of the
// process: the daemon, the running IPC client, the slot and its token.
struct Rig {
  // The daemon is the first member, so it is serving before the slot and token are built.
  ReplyDaemon daemon;
  bool bStarted = false;
  CTestSlot slot{kSlotId};
  CCryptToken token{&slot, &slot};
  CIOCommand publicFile{REAL_FILE_PUBLIC, &slot};
};

// Builds the Rig on the first call and never frees it, so the detached daemon thread keeps valid
// members. A failed client start is kept: every later call returns null with the same reason.
Rig* TheRig(std::string* pWhy) {
  static Rig* const rig = [] {
    auto* made = new Rig;
    // The reply timeout is set before the client starts, so every exchange uses it.
    qvCCommander::SetReplyTimeout(std::chrono::duration_cast<std::chrono::milliseconds>(kReplyDeadline));
    IpcClient::GetInstance()->SetServerName(IPC_SERVER_NAME);
    made->bStarted = IpcClient::GetInstance()->Start() == IPC_OK;
    made->publicFile.SetSlotID(kSlotId);
    return made;
  }();
  if (!rig->bStarted) {
    *pWhy = "the module's IPC client does not start against the daemon of the run";
    return nullptr;
  }
  return rig;
}

bool Fail(std::string* pWhy, const std::string& why) {
  *pWhy = why;
  return false;
}

// A buffer of exactly `size` bytes (a room of 0 still has an address).
std::unique_ptr<uint8_t[]> Room(size_t size) { return std::unique_ptr<uint8_t[]>(new uint8_t[size]); }

// A pass-through command: its result and output against the reply its packets
// make.
bool RunDirect(Rig& rig, uint8_t arg, std::string* pWhy) {
  // A room of 0 is checked as a length-only query: the reported length must match, but no bytes
  // are compared and BUFFER_TOO_SMALL is not expected.
  static const CK_ULONG kRooms[] = {0, 1, 16, 300, kMaxChunkedReply};
  const CK_ULONG ulRoom = kRooms[arg % 5];
  const auto out = Room(ulRoom);
  CK_ULONG ulOutLen = ulRoom;
  const uint8_t command[] = {0x00, 0x84, 0x00, 0x00, 0x08};
  // The outcome count before and after must differ by one: the command must make exactly one
  // request.
  const size_t before = rig.daemon.Outcomes().size();
  const uint32_t rv = rig.token.cmd_DirectCommand(command, sizeof command, out.get(), &ulOutLen);
  const std::vector<Outcome> outcomes = rig.daemon.Outcomes();
  if (outcomes.size() != before + 1) return Fail(pWhy, "a pass-through command made other than one request");
  const Outcome& expected = outcomes.back();
  if (!expected.bWhole) {
    if (rv != qvCCommander::EXEC_FAILED) return Fail(pWhy, "packets that make no reply gave the result " + std::to_string(rv));
    return true;
  }
  // A whole reply with a code other than CMDR_OK must come back as that same code.
  if (expected.ulCode != CMDR_OK) {
    if (rv != expected.ulCode)
      return Fail(pWhy, "the reply code " + std::to_string(expected.ulCode) + " came back as " + std::to_string(rv));
    return true;
  }
  const CK_ULONG ulLength = expected.data.size();
  if (ulOutLen != ulLength)
    return Fail(pWhy, "a reply of " + std::to_string(ulLength) + " bytes was reported as " + std::to_string(ulOutLen));
  // For example, room 16 and a 5000-byte reply must give CKR_BUFFER_TOO_SMALL while still
  // reporting 5000.
  if (ulRoom != 0 && ulRoom < ulLength) {
    if (rv != CKR_BUFFER_TOO_SMALL) return Fail(pWhy, "a reply longer than its room was not refused");
    return true;
  }
  if (rv != CMDR_OK) return Fail(pWhy, "a whole reply came back as " + std::to_string(rv));
  if (ulRoom != 0 && !std::equal(expected.data.begin(), expected.data.end(), out.get()))
    return Fail(pWhy, "the reply's bytes came out changed");
  return true;
}

bool RunOperation(Rig& rig, uint8_t ucOp, std::string* pWhy) {
  CCryptToken& token = rig.token;
  // The byte divides into an operation and an argument: 57 gives operation 2 with argument 5, so
  // both token identity parts get room 10.
  const uint8_t arg = ucOp / 11;
  switch (ucOp % 11) {
    case 0: return RunDirect(rig, arg, pWhy);
    case 1: {
      uint8_t info[8];
      token.GetPinInfo(info);
      return true;
    }
    case 2: {
      static const CK_ULONG kRooms[] = {0, 10, 64, 64};
      // Index 3 passes a null pointer while still passing a length of 64.
      const bool bNull1 = arg % 4 == 3, bNull2 = arg / 4 % 4 == 3;
      const CK_ULONG ulRoom1 = kRooms[arg % 4], ulRoom2 = kRooms[arg / 4 % 4];
      const auto part1 = Room(ulRoom1), part2 = Room(ulRoom2);
      CK_ULONG ulLen1 = ulRoom1, ulLen2 = ulRoom2;
      const CK_RV rv = token.GetTokenIdInfo(bNull1 ? nullptr : part1.get(), &ulLen1, bNull2 ? nullptr : part2.get(),
                                            &ulLen2);
      // Only successful calls are checked against their rooms; any failure result passes.
      if (rv == CKR_OK && ((!bNull1 && ulLen1 > ulRoom1) || (!bNull2 && ulLen2 > ulRoom2)))
        return Fail(pWhy, "a token identity part was reported longer than its room");
      return true;
    }
    // The result is not checked; only sanitizer findings from the reads count.
    case 3: token.LoadPinLenRange(); return true;
    case 4: {
      token.LoadMechanismTable();
      CK_ULONG ulCount = 0;
      // A table a failed request left unread is asked for again, and the
      // list answers that failure.
      const CK_RV counted = token.GetMechanismList(nullptr, &ulCount);
      if (counted == CKR_DEVICE_ERROR) return true;
      if (counted != CKR_OK) return Fail(pWhy, "the mechanism count fails");
      std::vector<CK_MECHANISM_TYPE> types(ulCount);
      CK_ULONG ulListed = ulCount;
      if (token.GetMechanismList(types.data(), &ulListed) != CKR_OK || ulListed != ulCount)
        return Fail(pWhy, "the mechanism list does not fit the count it gave");
      return true;
    }
    case 5: token.RefreshTokenInfo(); return true;
    case 6: {
      static const CK_ULONG kModulusRooms[] = {0, 64, 128, 256};
      static const CK_ULONG kExponentRooms[] = {0, 1, 4, 8};
      // The argument's low two bits pick the modulus room and the next two pick the exponent room.
      const CK_ULONG ulModulusRoom = kModulusRooms[arg % 4], ulExponentRoom = kExponentRooms[arg / 4 % 4];
      const auto modulus = Room(ulModulusRoom), exponent = Room(ulExponentRoom);
      CK_ULONG ulModulusLen = ulModulusRoom, ulExponentLen = ulExponentRoom;
      const CK_RV rv = token.cmd_ReadPubKey(1, modulus.get(), &ulModulusLen, exponent.get(), &ulExponentLen);
      if (rv == CKR_OK && (ulModulusLen > ulModulusRoom || ulExponentLen > ulExponentRoom))
        return Fail(pWhy, "a public key read was reported longer than its room");
      return true;
    }
    case 7: {
      static const CK_ULONG kRooms[] = {0, 64, 128, 256, 0};
      const CK_ULONG ulRoom = kRooms[arg % 5];
      // Index 4 passes a null output to ask for the signature length only.
      const bool bLengthOnly = arg % 5 == 4;
      const auto out = Room(ulRoom);
      CK_ULONG ulOutLen = ulRoom;
      const uint8_t digest[20] = {};
      const CK_RV rv = token.cmd_RSASignPKCS(1, digest, sizeof digest, bLengthOnly ? nullptr : out.get(), &ulOutLen);
      if (rv == CKR_OK && !bLengthOnly && ulOutLen > ulRoom)
        return Fail(pWhy, "a signature was reported longer than its room");
      return true;
    }
    case 8: {
      static const CK_ULONG kLengths[] = {0, 1, 16, 100};
      const CK_ULONG ulLength = kLengths[arg % 4];
      const auto out = Room(ulLength);
      token.cmd_GenRandom(out.get(), ulLength);
      return true;
    }
    case 9: {
      const CK_ULONG ulLength = 16 * (1 + arg % 2);
      const auto in = Room(ulLength), out = Room(ulLength);
      std::memset(in.get(), 0x5A, ulLength);
      token.cmd_SSF33Encrypt(CCryptToken::SSF33_KEY_INDEX, in.get(), out.get(), ulLength);
      return true;
    }
    default: {
      static const uint32_t kLengths[] = {0, 1, 64, 300};
      const uint32_t ulLength = kLengths[arg % 4];
      const auto out = Room(ulLength);
      CIOCommand& file = rig.publicFile;
      // The open and cache-read results are not checked. Read is checked only when it reports
      // success.
      file.OpenRealFile();
      uint32_t ulGot = 0;
      if (file.Read(0, ulLength, &ulGot, out.get()) && ulGot != ulLength)
        return Fail(pWhy, "a real-file read reported other than the bytes asked for");
      uint16_t usGot = 0;
      file.CacheRead(REAL_FILE_PUBLIC, 5, ulLength, &usGot, out.get());
      return true;
    }
  }
}

}  // namespace

// Returns the names of the IPC client's instance lock and the slot mutex, both derived from the
// names the run uses.
std::vector<std::string> ReplyFuzzLocks() {
  return {IpcInstanceLockName(IPC_SERVER_NAME), IpcSlotMutexName(kSlotId)};
}

bool RunReplyFuzzInput(const uint8_t* pData, size_t size, std::string* pWhy) {
  Rig* rig = TheRig(pWhy);
  if (rig == nullptr) return false;
  if (size < 1) return true;
  // An input [5, a, b] gives ops = min(5, 2) = 2 and no answer bytes, so every request gets
  // CMDR_FUNCTION_FAILED.
  const size_t ops = std::min<size_t>(pData[0] % 9, size - 1);
  rig->daemon.SetAnswers(pData + 1 + ops, size - 1 - ops);
  for (size_t i = 0; i < ops; ++i) {
    if (!RunOperation(*rig, pData[1 + i], pWhy)) {
      // Clearing on failure too keeps the daemon thread from reading this input's buffer after it
      // is freed.
      rig->daemon.SetAnswers(nullptr, 0);
      return false;
    }
  }
  rig->daemon.SetAnswers(nullptr, 0);
  return true;
}
