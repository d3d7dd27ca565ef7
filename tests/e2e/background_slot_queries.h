// A module process that asks what any application may ask of the slots at
// any moment, as fast as it can, while the test's other processes work:
// each slot's information, the slot list, a token's information. Such a
// call may reach the daemon between the packets of another process's long
// request; each must still answer as it should, and so must the other
// process's request. Every answer outside its query's accepted codes is
// reported when the process stops, with the time the call took: a request
// the daemon lost costs its call the whole reply time-out and then a
// failure, which the report names as such. How long the calls took is told,
// never judged: on a loaded machine any call may take seconds. The test
// marks the moments no rule holds (the daemon killed and started again): a
// call that overlaps one is not judged.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <p11-kit/pkcs11.h>

#include "tests/support/child_process.h"
#include "tests/support/shared_board.h"
#include "tests/support/temp_dir.h"

namespace qvtest {

class BackgroundSlotQueries {
 public:
  struct Query {
    enum class Kind { kSlotInfo, kSlotList, kTokenInfo };
    Kind kind;
    CK_SLOT_ID slot = 0;               // not for kSlotList, which lists the slots holding a token
    std::vector<CK_RV> accepted = {};  // CKR_OK alone when empty
  };
  static Query SlotInfo(CK_SLOT_ID slot) { return {Query::Kind::kSlotInfo, slot}; }
  static Query SlotList() { return {Query::Kind::kSlotList}; }
  static Query TokenInfo(CK_SLOT_ID slot, std::vector<CK_RV> accepted = {}) {
    return {Query::Kind::kTokenInfo, slot, std::move(accepted)};
  }

  // Starts the process (C_Initialize, then the queries round after round)
  // and waits until its first round has answered.
  explicit BackgroundSlotQueries(const std::vector<Query>& queries);
  // Stops the process when Stop was not called.
  ~BackgroundSlotQueries();
  BackgroundSlotQueries(const BackgroundSlotQueries&) = delete;
  BackgroundSlotQueries& operator=(const BackgroundSlotQueries&) = delete;

  // Whether the first round answered (else what Stop reports says why).
  bool Started() const { return bStarted_; }
  // From Unsettle to Settle no answer is judged: calls begun or ended in
  // between are counted apart.
  void Unsettle() { ++board_.Get().epoch; }
  void Settle() { ++board_.Get().epoch; }

  struct Outcome {
    uint64_t calls = 0;      // calls judged
    uint64_t unjudged = 0;   // calls that overlapped an unsettled moment
    std::chrono::milliseconds longest{0};  // of the calls judged
    std::vector<std::string> faults;       // the first few, and how many more
  };
  // Stops the process and tells what it found.
  Outcome Stop();

 private:
  struct Board {
    std::atomic<bool> stop{false};
    std::atomic<uint32_t> epoch{0};  // odd while unsettled
    std::atomic<uint64_t> rounds{0};
  };

  static int Run(const std::vector<Query>& queries, Board& board, const std::string& reportPath);

  SharedBoard<Board> board_;
  TempDir dir_;
  std::unique_ptr<ChildProcess> process_;
  bool bStarted_ = false;
  bool bStopped_ = false;
};

}  // namespace qvtest
