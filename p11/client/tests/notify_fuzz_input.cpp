/*
 * Runs one fuzz input through the process-wide notification receiver and checks what it applied.
 * Each decoded packet is passed to the receiver's OnPacket, and CalledFor predicts the name the
 * recording slot should note and the event the callback should hear. A closing notification for
 * the sentinel slot comes last; once OnEvent has seen it, the recorded handler calls and callback
 * events are compared in order with the predictions. The receiver, the slots and the Heard state
 * are created once and kept across runs, so each run clears Heard and reads only the handler calls
 * added after its start.
 */
#include "p11/client/tests/notify_fuzz_input.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <utility>

#include "daemon_protocol/ipc_codes.h"
#include "daemon_protocol/ipc_names.h"
#include "daemon_protocol/ipc_packet.h"
#include "daemon_protocol/ipc_results.h"
#include "daemon_protocol/obj_change_info.h"
#include "p11/client/notify_holder.h"
#include "p11/client/slot_registry.h"
#include "p11/client/tests/test_slot.h"
#include "runtime/process_mutex.h"

namespace {

// The slot whose notification ends each run: once the callback hears of it,
// the receiver has applied everything before it.
constexpr uint32_t kSentinelSlotId = 0x454E4421;
// How long a run waits for the sentinel before it fails instead of hanging.
constexpr auto kDeadline = std::chrono::seconds(10);

// kSlot is a 4-byte slot id, kSlotAndRecord that id followed by an OBJ_CHANGE_INFO record, and
// kNone an empty payload.
enum class Payload { kSlot, kSlotAndRecord, kNone };

struct Known {
  uint32_t ulCode;
  Payload payload;
  const char* szHandler;  // what the recording slot notes; null: nothing
  uint32_t ulEvent;       // what the callback hears; 0: nothing
};

// In the order of the input's code byte. The slot holds no token, so an idle
// timeout change reads nothing and notes nothing.
const Known kKnown[] = {
    {NOTIFY_TOKEN_INSERTED, Payload::kSlot, "insert", 0},
    {NOTIFY_TOKEN_REMOVED, Payload::kSlot, "remove", 0},
    {NOTIFY_OBJECT_MODIFIED, Payload::kSlotAndRecord, "modified", 0},
    {NOTIFY_OBJECT_CREATED, Payload::kSlotAndRecord, "created", 0},
    {NOTIFY_OBJECT_DELETED, Payload::kSlotAndRecord, "deleted", 0},
    {NOTIFY_TOKEN_INITIALIZED, Payload::kSlot, "initialised", NotifyHolder::EVENT_TOKEN_INITIALIZED},
    {NOTIFY_SO_PIN_CHANGED, Payload::kSlot, "so-pin", NotifyHolder::EVENT_SO_PIN_CHANGED},
    {NOTIFY_USER_PIN_CHANGED, Payload::kSlot, "user-pin", NotifyHolder::EVENT_USER_PIN_CHANGED},
    {NOTIFY_USER_PIN_INITIALIZED, Payload::kSlot, "user-pin", NotifyHolder::EVENT_USER_PIN_INITIALIZED},
    {NOTIFY_IDLE_TIMEOUT_CHANGED, Payload::kSlot, nullptr, 0},
    {NOTIFY_CERT_CREATED, Payload::kSlot, nullptr, NotifyHolder::EVENT_CERT_CREATED},
    {NOTIFY_CERT_DELETED, Payload::kSlot, nullptr, NotifyHolder::EVENT_CERT_DELETED},
    {NOTIFY_TOKEN_LABEL_CHANGED, Payload::kSlot, nullptr, NotifyHolder::EVENT_TOKEN_LABEL_CHANGED},
    {NOTIFY_USER_PIN_LOCKED, Payload::kSlot, "user-pin", NotifyHolder::EVENT_USER_PIN_LOCKED},
    {NOTIFY_SO_PIN_LOCKED, Payload::kSlot, "so-pin", NotifyHolder::EVENT_SO_PIN_LOCKED},
    {NOTIFY_DAEMON_SHUTDOWN, Payload::kNone, "shutdown", 0},
};
// Sixteen entries, so code bytes 0 to 15 pick a known code and 16 and above map to 0x700 + c.
constexpr size_t kKnownCount = sizeof kKnown / sizeof kKnown[0];

// The recording slot, and the sentinel slot that ends each run.
class Slots : public CSlotRegistry {
 public:
  // Only the two test ids find a slot; any other id gets null, so a notification for another slot
  // reaches no handler.
  CTokenOwner* FindSlot(uint32_t ulSlotID) override {
    if (ulSlotID == kNotifyFuzzSlotId) return &fuzzed;
    return ulSlotID == kSentinelSlotId ? &sentinel : nullptr;
  }
  // Shutdown and join go to the recording slot alone, so the sentinel never notes them.
  void OnDaemonShutdown() override { fuzzed.OnDaemonShutdown(); }
  void OnDaemonJoined() override { fuzzed.OnDaemonJoined(); }

  CTestSlot fuzzed{kNotifyFuzzSlotId};
  CTestSlot sentinel{kSentinelSlotId};
};

// What the application callback heard, by slot.
struct Heard {
  std::mutex mutex;
  std::condition_variable cond;
  std::vector<uint32_t> fuzzedEvents;
  bool bSentinel = false;
};

// Allocated once and never freed, so the receiver thread can still reach it in OnEvent at any
// point while the process runs.
Heard& TheHeard() {
  static Heard* const heard = new Heard;
  return *heard;
}

// The sentinel only raises the flag; an event for any other slot is appended. The condition
// variable is notified after the lock is released.
CK_RV OnEvent(CK_SLOT_ID slotID, uint32_t* pulEvent) {
  Heard& heard = TheHeard();
  {
    std::lock_guard<std::mutex> lock(heard.mutex);
    if (slotID == kSentinelSlotId)
      heard.bSentinel = true;
    else
      heard.fuzzedEvents.push_back(*pulEvent);
  }
  heard.cond.notify_all();
  return CKR_OK;
}

// The process's receiver runs for the whole process, over slots that are
// never freed.
Slots* StartedReceiver(std::string* pWhy) {
  // The static lambda runs once per process, so a failed start is cached and every later call
  // reports it without retrying.
  static Slots* const slots = new Slots;
  static const uint32_t started = [] {
    // The slot mutexes the daemon makes, which the slots' transactions take.
    for (const std::string& name : NotifyFuzzLocks()) {
      our_test_namespace::CProcessMutex slotMutex;
      if (slotMutex.Create(name.c_str()) != our_test_namespace::PMUTEX_OK) return uint32_t{IPC_FAILED};
    }
    // The callback is set before Start, so no notification reaches a running receiver before
    // OnEvent is in place.
    NotifyHolder::GetInstance()->SetCallback(&OnEvent);
    return NotifyHolder::GetInstance()->Start(slots);
  }();
  if (started != IPC_OK) {
    *pWhy = "the notification receiver does not start";
    return nullptr;
  }
  return slots;
}

// Reads in host byte order through memcpy, because the pointer may sit at any alignment inside the
// input.
uint32_t ReadU32(const uint8_t* p) {
  uint32_t value;
  std::memcpy(&value, p, sizeof value);
  return value;
}

// The object-change record names an object only in range: a key slot 0 to 8
// with its file 0 or 2 to 255, or an object's first file 2 to 255; a privacy
// of 0 or 1.
bool NamesAnObject(const OBJ_CHANGE_INFO& info) {
  if (info.ucPrivate > 1) return false;
  // For example, kind key slot with slot 8 and file 0 passes, while file 1 or slot 9 fails.
  if (info.ulOnTokenKey == OBJ_CHANGE_KEY_SLOT)
    return info.ucIdOrKeySlot <= OBJ_CHANGE_MAX_KEY_SLOT &&
           (info.ucKeyFileId == 0 || info.ucKeyFileId >= OBJ_CHANGE_MIN_FILE_ID);
  return info.ulOnTokenKey == OBJ_CHANGE_FILE && info.ucIdOrKeySlot >= OBJ_CHANGE_MIN_FILE_ID;
}

// What one packet calls for: the name the slot notes (empty: none) and the
// event the callback hears (0: none).
std::pair<std::string, uint32_t> CalledFor(const IPC_PACKET_HEADER& header, const uint8_t* pPayload,
                                           const Known* pKnown) {
  // Only a whole, unfragmented packet counts: with offset 4, or a total of 8 over 4 data bytes,
  // nothing is expected.
  if (header.ulOffset != 0 || header.ulTotalLen != header.ulDataLen) return {};
  if (header.ulDataLen > NotifyHolder::MAX_NOTIFY_PACKET - IPC_HEADER_SIZE || pKnown == nullptr) return {};
  // The payload must match the code's length exactly: 0 bytes, 4 bytes, or 4 plus the record's
  // size.
  const uint32_t ulLength = pKnown->payload == Payload::kNone ? 0
                            : pKnown->payload == Payload::kSlot ? 4
                                                                : 4 + sizeof(OBJ_CHANGE_INFO);
  if (header.ulDataLen != ulLength) return {};
  // The shutdown names no slot, so it is expected whatever the payload holds, as long as the
  // length is 0.
  if (pKnown->payload == Payload::kNone) return {pKnown->szHandler, 0};
  if (ReadU32(pPayload) != kNotifyFuzzSlotId) return {};
  // A null handler leaves the name empty, so only the event, if there is one, is expected.
  std::string name = pKnown->szHandler != nullptr ? pKnown->szHandler : "";
  if (pKnown->payload == Payload::kSlotAndRecord) {
    OBJ_CHANGE_INFO info;
    std::memcpy(&info, pPayload + 4, sizeof info);
    if (!NamesAnObject(info)) return {};
    // The record's four fields are appended in decimal, giving for example "created 1 3 18 1".
    name += " " + std::to_string(info.ulOnTokenKey) + " " + std::to_string(info.ucIdOrKeySlot) + " " +
            std::to_string(info.ucKeyFileId) + " " + std::to_string(info.ucPrivate);
  }
  return {name, pKnown->ulEvent};
}

// Returns false so a caller can write return Fail(...) in one step.
bool Fail(std::string* pWhy, const std::string& why) {
  *pWhy = why;
  return false;
}

}  // namespace

std::vector<std::string> NotifyFuzzLocks() {
  return {IpcSlotMutexName(kNotifyFuzzSlotId), IpcSlotMutexName(kSentinelSlotId)};
}

bool RunNotifyFuzzInput(const uint8_t* pData, size_t size, std::string* pWhy) {
  Slots* slots = StartedReceiver(pWhy);
  if (slots == nullptr) return false;
  CIpcReceiver& receiver = *NotifyHolder::GetInstance();
  Heard& heard = TheHeard();
  {
    std::lock_guard<std::mutex> lock(heard.mutex);
    heard.fuzzedEvents.clear();
    heard.bSentinel = false;
  }
  // The slot's call log grows across runs; only the entries past this index belong to this input.
  const size_t callsBefore = slots->fuzzed.HandlerCalls().size();

  std::vector<std::string> names;
  std::vector<uint32_t> events;
  // Each packet needs at least its code and shape bytes; a header field cut short by the end of
  // the input ends the loop without sending that packet.
  for (size_t at = 0; at + 2 <= size;) {
    const uint8_t ucCode = pData[at];
    const uint8_t ucShape = pData[at + 1];
    at += 2;
    IPC_PACKET_HEADER header{};
    // Code byte 40, for example, becomes the unknown code 0x728.
    header.ulCode = ucCode < kKnownCount ? kKnown[ucCode].ulCode : 0x700u + ucCode;
    if ((ucShape & 1) != 0) {
      if (at + 4 > size) break;
      header.ulOffset = ReadU32(pData + at);
      at += 4;
    }
    bool bTotalGiven = false;
    if ((ucShape & 2) != 0) {
      if (at + 4 > size) break;
      header.ulTotalLen = ReadU32(pData + at);
      bTotalGiven = true;
      at += 4;
    }
    if (at + 2 > size) break;
    // The two bytes are read little-endian and capped at what remains: a declared 0x0834 with 10
    // bytes left gives 10.
    const size_t length = std::min<size_t>(pData[at] | pData[at + 1] << 8, size - at - 2);
    at += 2;
    // Exactly the payload's bytes: the sanitizers see a read past them.
    std::unique_ptr<uint8_t[]> payload(new uint8_t[length]);
    std::memcpy(payload.get(), pData + at, length);
    at += length;
    header.ulDataLen = static_cast<uint32_t>(length);
    // With no total in the input, the total equals the data length, so the packet counts as whole.
    if (!bTotalGiven) header.ulTotalLen = header.ulDataLen;
    // A payload whose first four bytes equal the sentinel id is dropped, so only the closing
    // packet can end the wait before everything else has been applied.
    if (length >= 4 && ReadU32(payload.get()) == kSentinelSlotId) continue;

    // Called directly on this thread, as the client's receive thread would call it.
    receiver.OnPacket(header, payload.get());
    const auto called = CalledFor(header, payload.get(), ucCode < kKnownCount ? &kKnown[ucCode] : nullptr);
    if (!called.first.empty()) names.push_back(called.first);
    if (called.second != 0) events.push_back(called.second);
  }

  // A whole, 4-byte certificate-created notice for the sentinel slot: it maps to an event and
  // notes nothing, so OnEvent sees the sentinel id.
  IPC_PACKET_HEADER end{};
  end.ulCode = NOTIFY_CERT_CREATED;
  end.ulTotalLen = end.ulDataLen = 4;
  const uint8_t endPayload[4] = {static_cast<uint8_t>(kSentinelSlotId), static_cast<uint8_t>(kSentinelSlotId >> 8),
                                 static_cast<uint8_t>(kSentinelSlotId >> 16),
                                 static_cast<uint8_t>(kSentinelSlotId >> 24)};
  receiver.OnPacket(end, endPayload);
  std::vector<uint32_t> heardEvents;
  {
    std::unique_lock<std::mutex> lock(heard.mutex);
    // wait_for with a predicate returns false only if the deadline passed while the flag was still
    // unset.
    if (!heard.cond.wait_for(lock, kDeadline, [&heard] { return heard.bSentinel; }))
      return Fail(pWhy, "the receiver did not apply the notifications within ten seconds");
    // Copied under the lock, because the receiver thread may still append to it.
    heardEvents = heard.fuzzedEvents;
  }

  const std::vector<CTestSlot::HandlerCall> calls = slots->fuzzed.HandlerCalls();
  std::vector<std::string> noted;
  for (size_t i = callsBefore; i < calls.size(); ++i) {
    // The shutdown is exempt because the registry's own shutdown path calls it, not a handler
    // under the transaction.
    if (!calls[i].bInTransaction && calls[i].name != "shutdown")
      return Fail(pWhy, "the handler \"" + calls[i].name + "\" ran outside the slot transaction");
    noted.push_back(calls[i].name);
  }
  // Compared in order, so a missing, extra or reordered handler call fails the run and lists both
  // sequences.
  if (noted != names) {
    std::string why = "the slot noted";
    for (const std::string& name : noted) why += " [" + name + "]";
    why += " where the packets call for";
    for (const std::string& name : names) why += " [" + name + "]";
    return Fail(pWhy, why);
  }
  // Events are compared in order too, with the sentinel's own event left out of heardEvents.
  if (heardEvents != events) return Fail(pWhy, "the callback heard other events than the packets call for");
  return true;
}
