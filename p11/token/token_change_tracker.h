// What this process knows of changes to a token's two data files that it did
// not make itself, learnt from the change stamps (TOKEN_CHANGE_STAMP) the
// daemon puts in its token lock and unlock replies. Between two stamps the
// process counts the writes it sent itself; a file whose count rose by more
// (or less) was changed by someone else, or by a command whose effect this
// process cannot account for. A new binding generation is a token taken out
// and put back, or a restarted daemon: everything may have changed.
#pragma once

#include <cstdint>

#include "daemon_protocol/slot_requests.h"

class CTokenChangeTracker {
 public:
  // Writes this process sent to the public and the private data file since
  // the last reply it took.
  struct Writes {
    uint32_t ulPublic = 0;
    uint32_t ulPrivate = 0;
  };
  // What may have changed beyond this process's own writes.
  struct Changes {
    bool bNewBinding = false;
    bool bPublic = false;
    bool bPrivate = false;
  };

  // A lock or unlock reply that carried a stamp. Without an earlier stamp
  // (or after a reply without one) both files count as changed.
  Changes TakeStamp(const TOKEN_CHANGE_STAMP& stamp, Writes sent);
  // A lock or unlock reply without a stamp: an older daemon, an error reply
  // or a failed exchange. Nothing is known until the next stamp.
  void TakeNoStamp() { m_bKnown = false; }
  // The binding of the last stamp is not taken as checked: the next stamp
  // counts as a new binding (generations are never 0).
  void ForgetBinding() {
    m_Last.ullGeneration = 0;
    m_bKnown = false;
  }

  // The binding generation of the last stamp while stamps are known, else 0.
  uint64_t KnownGeneration() const { return m_bKnown ? m_Last.ullGeneration : 0; }

 private:
  TOKEN_CHANGE_STAMP m_Last{};
  bool m_bKnown = false;
};
