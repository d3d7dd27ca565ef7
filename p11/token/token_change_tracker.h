// What this process knows of changes to a token that it did not make itself,
// learnt from the change stamps (TOKEN_CHANGE_STAMP, TOKEN_STATE_STAMP) the
// daemon puts in its token lock and unlock replies. Between two stamps the
// process counts the commands it sent itself, as the daemon counts them; a
// count that rose by more (or less) was moved by someone else, or by a
// command whose effect this process cannot account for. A new binding
// generation is a token taken out and put back, or a restarted daemon:
// everything may have changed.
//
// The data files' counts come with every stamp. The token state's counts
// (the label and PIN state, each PIN's value, each key slot's key) come only
// from a daemon that keeps them: a stamp of the files' length says nothing of
// them, and neither does a stamp compared with one that said nothing, nor
// one of another binding.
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
  // What may have changed beyond this process's own commands.
  struct Changes {
    bool bNewBinding = false;
    bool bPublic = false;
    bool bPrivate = false;
    // The token state's counts of this stamp were compared with the last
    // one's. False is any doubt: whatever the process holds of the token's
    // state is to be read again.
    bool bStateCompared = false;
    // A PIN may have been set by another command than this process's own:
    // since the last stamp, or, at the first stamp of a new binding (whose
    // counts start at 0), since the binding began.
    bool bUserPin = false;
    bool bSOPin = false;
    // Only where compared: the label or a PIN's state, and the key slots,
    // changed beyond this process's own commands.
    bool bLabelOrPinState = false;
    uint32_t ulKeySlots = 0;  // bit k: RSA key slot k
  };

  // A lock or unlock reply that carried a stamp, with the token state's
  // counts (pState, null for a daemon without them) and the state commands
  // this process sent since the last reply it took (sentState). Without an
  // earlier stamp (or after a reply without one) both files count as
  // changed.
  Changes TakeStamp(const TOKEN_CHANGE_STAMP& stamp, Writes sent, const TOKEN_STATE_COUNTS* pState = nullptr,
                    const TOKEN_STATE_COUNTS& sentState = TOKEN_STATE_COUNTS{});
  // A lock or unlock reply without a stamp: an older daemon, an error reply
  // or a failed exchange. Nothing is known until the next stamp.
  void TakeNoStamp() {
    m_bKnown = false;
    m_bStateKnown = false;
  }
  // The binding of the last stamp is not taken as checked: the next stamp
  // counts as a new binding (generations are never 0).
  void ForgetBinding() {
    m_Last.ullGeneration = 0;
    m_bKnown = false;
    m_bStateKnown = false;
  }

  // The binding generation of the last stamp while stamps are known, else 0.
  uint64_t KnownGeneration() const { return m_bKnown ? m_Last.ullGeneration : 0; }
  // Whether the last stamp carried the token state's counts.
  bool StateKnown() const { return m_bKnown && m_bStateKnown; }

 private:
  TOKEN_CHANGE_STAMP m_Last{};
  TOKEN_STATE_COUNTS m_LastState{};
  bool m_bKnown = false;
  bool m_bStateKnown = false;
};
