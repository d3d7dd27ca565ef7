/*
 * Runs the slot queries in a child process, round after round, until told to stop. Parent and
 * child share a Board in shared memory. The parent sets stop, moves epoch with Unsettle and
 * Settle, and watches rounds. The child writes its counts and faults to a report file, and Stop
 * reads that file back after the child exits.
 */
#include "tests/e2e/background_slot_queries.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "p11/api/return_code_names.h"
#include "tests/e2e/failed_call_time.h"
#include "tests/support/deadline.h"
#include "tests/support/thread_state.h"

namespace qvtest {

namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// The Board lives in memory shared between processes, so its atomics must be lock-free. A
// lock-based atomic could not be shared that way.
static_assert(std::atomic<uint32_t>::is_always_lock_free && std::atomic<uint64_t>::is_always_lock_free,
              "atomics in shared memory");

// The first faults are told each; the rest are counted.
constexpr size_t kFaultsTold = 20;

std::string CodeName(CK_RV rv) {
  if (rv == CKR_OK) return "CKR_OK";
  char text[32];
  std::snprintf(text, sizeof text, "0x%lX", static_cast<unsigned long>(rv));
  const char* name = CkrName(rv);
  // Any code without a name, or whose name lacks the CKR_ prefix, falls back to hex. For example,
  // rv 0x1234 gives "0x1234".
  return name != nullptr && std::string(name).rfind("CKR_", 0) == 0 ? name : text;
}

std::string Named(const BackgroundSlotQueries::Query& query) {
  using Kind = BackgroundSlotQueries::Query::Kind;
  char slot[24];
  std::snprintf(slot, sizeof slot, "(0x%lX)", static_cast<unsigned long>(query.slot));
  switch (query.kind) {
    case Kind::kSlotInfo: return std::string("C_GetSlotInfo") + slot;
    case Kind::kSlotList: return "C_GetSlotList";
    case Kind::kTokenInfo: return std::string("C_GetTokenInfo") + slot;
  }
  return "?";
}

CK_RV Ask(const BackgroundSlotQueries::Query& query) {
  using Kind = BackgroundSlotQueries::Query::Kind;
  // Only the return code matters here; the returned information is discarded.
  switch (query.kind) {
    case Kind::kSlotInfo: {
      CK_SLOT_INFO info;
      return C_GetSlotInfo(query.slot, &info);
    }
    case Kind::kSlotList: {
      CK_SLOT_ID slots[32];
      CK_ULONG count = 32;
      return C_GetSlotList(CK_TRUE, slots, &count);
    }
    case Kind::kTokenInfo: {
      CK_TOKEN_INFO info;
      return C_GetTokenInfo(query.slot, &info);
    }
  }
  return CKR_GENERAL_ERROR;
}

bool Accepted(const BackgroundSlotQueries::Query& query, CK_RV rv) {
  if (query.accepted.empty()) return rv == CKR_OK;
  return std::find(query.accepted.begin(), query.accepted.end(), rv) != query.accepted.end();
}

}  // namespace

BackgroundSlotQueries::BackgroundSlotQueries(const std::vector<Query>& queries) {
  Board& board = board_.Get();
  const std::string report = dir_.File("report");
  process_ = std::make_unique<ChildProcess>([&queries, &board, report] { return Run(queries, board, report); });
  // WaitUntil also ends when the child exits, so bStarted_ also requires rounds > 0. A child that
  // died before its first round leaves bStarted_ false, and its report says why.
  bStarted_ = WaitUntil([&] { return board.rounds > 0 || process_->Ended(); }, kWorkDeadline) && board.rounds > 0;
}

BackgroundSlotQueries::~BackgroundSlotQueries() {
  if (!bStopped_) Stop();
}

BackgroundSlotQueries::Outcome BackgroundSlotQueries::Stop() {
  bStopped_ = true;
  board_.Get().stop = true;
  Outcome outcome;
  const int status = process_->Wait();
  std::ifstream in(dir_.File("report"));
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string key;
    fields >> key;
    if (key == "calls") fields >> outcome.calls;
    if (key == "unjudged") fields >> outcome.unjudged;
    if (key == "longest") {
      long long ms = 0;
      fields >> ms;
      outcome.longest = milliseconds(ms);
    }
    // Each fault line starts with "fault " (six characters), so substr(6) keeps only the text.
    if (key == "fault") outcome.faults.push_back(line.substr(6));
  }
  if (status != 0) outcome.faults.push_back("the querying process ended with status " + std::to_string(status));
  return outcome;
}

int BackgroundSlotQueries::Run(const std::vector<Query>& queries, Board& board, const std::string& reportPath) {
  const Clock::time_point begun = Clock::now();
  uint64_t calls = 0, unjudged = 0, untold = 0;
  milliseconds longest{0};
  std::vector<std::string> faults;
  const auto fault = [&](const std::string& what) {
    if (faults.size() < kFaultsTold) {
      char at[32];
      std::snprintf(at, sizeof at, " (at %.1f s)",
                    std::chrono::duration<double>(Clock::now() - begun).count());
      faults.push_back(what + at);
    } else {
      ++untold;
    }
  };
  const CK_RV initialised = C_Initialize(nullptr);
  if (initialised != CKR_OK) fault("C_Initialize answers " + CodeName(initialised));
  // stop is checked only between rounds, so a round that has begun always finishes.
  while (initialised == CKR_OK && !board.stop) {
    for (const Query& query : queries) {
      const uint32_t epoch = board.epoch;
      const Clock::time_point start = Clock::now();
      const CK_RV rv = Ask(query);
      const auto took = std::chrono::duration_cast<milliseconds>(Clock::now() - start);
      // A call is judged only when the epoch was even at its start and unchanged at its end. For
      // example, epoch 2 becoming 3 during the call, or epoch 3 at the start even if Settle then
      // makes it 4, both count the call as unjudged.
      if (epoch % 2 != 0 || board.epoch != epoch) {
        ++unjudged;
        continue;
      }
      ++calls;
      longest = std::max(longest, took);
      if (!Accepted(query, rv)) fault(Named(query) + " answers " + CodeName(rv) + FailedCallTime(took));
    }
    ++board.rounds;
  }
  if (initialised == CKR_OK) C_Finalize(nullptr);
  std::ofstream report(reportPath);
  report << "calls " << calls << "\nunjudged " << unjudged << "\nlongest " << longest.count() << '\n';
  for (const std::string& what : faults) report << "fault " << what << '\n';
  if (untold != 0) report << "fault and " << untold << " more\n";
  // A failed write of the report gives exit status 1, which Stop lists as a fault.
  return report.good() ? 0 : 1;
}

}  // namespace qvtest
