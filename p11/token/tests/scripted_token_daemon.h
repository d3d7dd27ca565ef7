// A daemon with one slot (its slot mutex made as the daemon makes it) and a
// token in it, played by the test inside its own process: it answers the module's requests from an in-memory token (data
// files and file cache, properties, PINs with tries) and records each request,
// and a test replaces the answer to any command to show one fault. For what a
// real daemon, driver and token never send: malformed or hostile replies,
// failing writes, a token that vanishes in the middle of a call.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "daemon_protocol/slot_requests.h"
#include "p11/client/tests/fake_daemon.h"
#include "p11/fat8/tests/memory_token.h"

class ScriptedTokenDaemon {
 public:
  static constexpr uint32_t kSlotId = 0x4B585156;

  struct Request {
    uint32_t ulTarget;
    uint32_t ulCode;
    std::vector<uint8_t> payload;
  };
  struct Answer {
    uint32_t ulCode;
    std::vector<uint8_t> data;
  };
  // Returns the answer to one request; runs on the daemon's thread.
  using Handler = std::function<Answer(const std::vector<uint8_t>& payload)>;

  // Serves the daemon's FIFO in the test's IPC directory until destroyed.
  // The token's data files are formatted by the caller if it wants volumes.
  explicit ScriptedTokenDaemon(const std::string& envRoot);
  // The daemon a module process under test talks to through C_Initialize:
  // the environment root's conf/msglog.cfg sends the module's messages at
  // error level to the test's log file, the PINs are set, client
  // registration is answered and both volumes are formatted. Null when a
  // volume cannot be formatted.
  static std::unique_ptr<ScriptedTokenDaemon> ForModule(const std::string& envRoot, const std::string& userPin,
                                                        const std::string& soPin);
  ~ScriptedTokenDaemon();
  ScriptedTokenDaemon(const ScriptedTokenDaemon&) = delete;
  ScriptedTokenDaemon& operator=(const ScriptedTokenDaemon&) = delete;

  // Replaces the answer to one command; null restores the token's own.
  void On(uint32_t ulCode, Handler handler);
  void SetProperty(uint32_t ulPropId, std::vector<uint8_t> bytes);
  // The token lock and unlock answer with change stamps of that binding
  // generation, counting every write to the token's data files (through
  // this daemon or straight into Token(), as another process's would);
  // 0, as at the start, answers without them, as an older daemon does.
  void SendChangeStamps(uint64_t ullGeneration);
  // With bCounts the stamps also carry the token state's counts, as the
  // daemon's do (TOKEN_STATE_STAMP), each request to the slot counted by
  // TokenStateTouchedBy; without, as at the start, the stamps have the data
  // files' length, as an older daemon's.
  void SendStateCounts(bool bCounts);
  // One command of another client counted, as if it had reached the token
  // (what a raw request of another process moves).
  void CountForeignCommand(uint32_t ulCode, const std::vector<uint8_t>& payload);
  void SetPins(std::string user, std::string so);

  // Requests seen so far (notifications to the slot manager included).
  std::vector<Request> Requests();
  std::vector<Request> RequestsWithCode(uint32_t ulCode);
  void ForgetRequests();
  // Waits (a few seconds at most) until that many requests of the code have
  // arrived; for notifications, which the module sends without waiting.
  bool AwaitRequests(uint32_t ulCode, size_t count);
  // Tries left of the user PIN.
  uint32_t UserTriesLeft();

  CMemoryToken& Token() { return m_Token; }

 private:
  struct Pin {
    std::string value;
    uint32_t ulTriesLeft = 3;
  };

  void Serve();
  Answer AnswerOf(uint32_t ulCode, const std::vector<uint8_t>& payload);
  Answer TokenAnswer(uint32_t ulCode, const std::vector<uint8_t>& payload);
  Answer Verify(Pin& pin, const uint8_t* pValue, uint32_t ulLength);

  std::string m_EnvRoot;
  FakeDaemon m_Fifo;
  std::mutex m_Mutex;  // everything below
  std::map<uint32_t, Handler> m_Handlers;
  std::map<uint32_t, std::vector<uint8_t>> m_Properties;
  std::vector<Request> m_Requests;
  std::condition_variable m_Arrived;
  Pin m_UserPin;
  Pin m_SOPin;
  CMemoryToken m_Token;
  uint64_t m_ullGeneration = 0;
  bool m_bStateCounts = false;
  TOKEN_STATE_COUNTS m_StateCounts{};
  std::atomic<bool> m_bStop{false};
  std::thread m_Thread;
};
