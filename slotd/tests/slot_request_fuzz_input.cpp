/*
 * Runs one fuzz input as a script of slot requests against the recording fake driver. The driver
 * is opened once per process. Each run resets the driver, binds a fresh DirectSlot to it and hands
 * each parsed request to Run, which fills the slot's current-request fields and calls
 * ProcessRequest. A closing reset leaves no driver state for the next input.
 */
#include "slotd/tests/slot_request_fuzz_input.h"

#include <dlfcn.h>

#include <cstring>
#include <iterator>
#include <memory>

#include "daemon_protocol/ipc_codes.h"
#include "slotd/slot.h"
#include "slotd/tests/fake_tsp.h"

namespace {

constexpr uint32_t kSlotId = 0x4B585156;
const uint8_t kDeviceId[] = {'0', '0', '5', 0, '0', '0', '1'};

// Every slot command and an unknown one. CMD_GET_SLOT_INFO, answered as it
// arrives, never reaches a worker: run here, it is answered as unknown.
constexpr uint32_t kCommands[] = {
    CMD_LOCK_TOKEN,   CMD_UNLOCK_TOKEN,  CMD_GET_PROPERTY,      CMD_SET_PROPERTY, CMD_GET_VERSION,
    CMD_INIT_TOKEN_PRI, CMD_VERIFY_PIN,  CMD_CHANGE_PIN,        CMD_INIT_PIN,     CMD_CHANGE_TO_PKI_APP,
    CMD_OPEN_FILE,    CMD_READ,          CMD_WRITE,             CMD_GEN_KEY_PAIR, CMD_WRITE_KEY,
    CMD_READ_KEY,     CMD_ENCRYPT,       CMD_DECRYPT,           CMD_SIGN,         CMD_VERIFY,
    CMD_GEN_RANDOM,   CMD_GET_SLOT_INFO, CMD_DIRECT_COMMAND,    CMD_EXTRA_COMMAND, CMD_READ_CACHE,
    CMD_WRITE_CACHE,  CMD_UNLOAD_TOKEN,  0xDEAD};

// A slot that runs requests handed to it directly, as its worker runs the
// requests of its queue.
class DirectSlot : public qvCSlot {
 public:
  DirectSlot() : qvCSlot(kSlotId, "KX 0") {}
  void Run(uint32_t ulCommand, const uint8_t* pPayload, uint32_t ulLength) {
    m_ulCurClientId = 0x00C1E470;
    m_ulCurSourceId = 1;
    m_ulCurCommand = ulCommand;
    m_pCurPayload = pPayload;
    m_ulCurPayloadLen = ulLength;
    m_bCurInternal = false;
    m_bReplyPending = true;
    ProcessRequest();
    // Cleared because the caller frees the payload buffer as soon as Run returns.
    m_pCurPayload = nullptr;
    m_ulCurPayloadLen = 0;
  }
};

fake_tsp::Recorder* Driver() {
  static void* library = nullptr;
  static fake_tsp::Recorder* recorder = fake_tsp::OpenRecorder(FAKE_TSP_PATH, &library);
  return recorder;
}

}  // namespace

bool RunSlotRequestFuzzInput(const uint8_t* pData, size_t size, std::string* pWhy) {
  fake_tsp::Recorder* driver = Driver();
  if (driver == nullptr) {
    *pWhy = std::string("the fake driver does not load: ") + FAKE_TSP_PATH;
    return false;
  }
  driver->Reset();
  // Byte 0 = 8 makes the driver's output eight bytes of 0xA5; an empty input keeps what Reset
  // left.
  if (size > 0) driver->output.assign(pData[0], 0xA5);
  DirectSlot slot;
  slot.LoadTsp(FAKE_TSP_PATH, kDeviceId, sizeof kDeviceId);
  size_t at = 1;
  while (at + 3 <= size) {
    // The list has 28 entries, so a command byte of 30 picks index 2, CMD_GET_PROPERTY.
    const uint32_t command = kCommands[pData[at] % std::size(kCommands)];
    // The length is little-endian and capped at what remains: with 10 bytes, at = 1 and a header
    // length of 0x0100, it becomes 10 - 1 - 3 = 6.
    const size_t length = std::min<size_t>(pData[at + 1] | pData[at + 2] << 8, size - at - 3);
    at += 3;
    // The buffer holds exactly length bytes, so any read past the payload leaves the allocation; a
    // zero length still gets one byte while 0 is reported.
    std::unique_ptr<uint8_t[]> payload(new uint8_t[length == 0 ? 1 : length]);
    std::memcpy(payload.get(), pData + at, length);
    at += length;
    // The record of calls would grow without bound.
    {
      std::lock_guard<std::mutex> lock(driver->mutex);
      driver->calls.clear();
    }
    slot.Run(command, payload.get(), static_cast<uint32_t>(length));
  }
  driver->Reset();
  return true;
}
