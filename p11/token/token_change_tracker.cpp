/*
 * Compares each daemon change stamp with the previous one to tell the data files and token-state
 * counts that moved beyond this process's own writes and commands. Each TakeStamp keeps its stamp,
 * and its counts when given, as the baseline for the next call, so calls must follow the stamps in
 * order. Both files count as changed until one stamp is known, and on any new binding generation.
 * State counts are compared only between two stamps of one binding that both carried them.
 */
#include "p11/token/token_change_tracker.h"

namespace {

// Counts wrap: only the difference matters.
bool MovedBeyond(uint32_t ulNow, uint32_t ulLast, uint32_t ulSent) {
  // Differences are taken in uint32, so a wrap still gives the right count: with last 0xFFFFFFFF
  // and now 1, the difference is 2.
  return static_cast<uint32_t>(ulNow - ulLast) != ulSent;
}

}  // namespace

CTokenChangeTracker::Changes CTokenChangeTracker::TakeStamp(const TOKEN_CHANGE_STAMP& stamp, Writes sent,
                                                            const TOKEN_STATE_COUNTS* pState,
                                                            const TOKEN_STATE_COUNTS& sentState) {
  Changes changes;
  changes.bNewBinding = stamp.ullGeneration != m_Last.ullGeneration;
  if (!m_bKnown || changes.bNewBinding) {
    changes.bPublic = changes.bPrivate = true;
  } else {
    changes.bPublic = MovedBeyond(stamp.ulPublicChanges, m_Last.ulPublicChanges, sent.ulPublic);
    changes.bPrivate = MovedBeyond(stamp.ulPrivateChanges, m_Last.ulPrivateChanges, sent.ulPrivate);
  }
  // Needs counts now and at the last stamp, and the same binding.
  changes.bStateCompared = pState != nullptr && m_bKnown && m_bStateKnown && !changes.bNewBinding;
  // A new binding's counts start at 0, so they are compared with what was sent directly.
  if (pState != nullptr && changes.bNewBinding) {
    // A binding's counts start at 0: a PIN set in it came after every PIN
    // this process proved in an earlier one.
    changes.bUserPin = pState->ulUserPinChanges != sentState.ulUserPinChanges;
    changes.bSOPin = pState->ulSOPinChanges != sentState.ulSOPinChanges;
  } else if (changes.bStateCompared) {
    changes.bLabelOrPinState =
        MovedBeyond(pState->ulLabelOrPinState, m_LastState.ulLabelOrPinState, sentState.ulLabelOrPinState);
    changes.bUserPin = MovedBeyond(pState->ulUserPinChanges, m_LastState.ulUserPinChanges, sentState.ulUserPinChanges);
    changes.bSOPin = MovedBeyond(pState->ulSOPinChanges, m_LastState.ulSOPinChanges, sentState.ulSOPinChanges);
    // Bit k is set for each key slot that moved beyond the sent count.
    for (uint32_t k = 0; k < TOKEN_STAMP_KEY_SLOTS; ++k)
      if (MovedBeyond(pState->ulKeySlotChanges[k], m_LastState.ulKeySlotChanges[k], sentState.ulKeySlotChanges[k]))
        changes.ulKeySlots |= 1u << k;
  }
  m_Last = stamp;
  m_bKnown = true;
  // A stamp without counts drops the count baseline, so the next counted stamp is not compared.
  m_bStateKnown = pState != nullptr;
  if (pState != nullptr) m_LastState = *pState;
  return changes;
}
