#include "p11/token/token_change_tracker.h"

CTokenChangeTracker::Changes CTokenChangeTracker::TakeStamp(const TOKEN_CHANGE_STAMP& stamp, Writes sent) {
  Changes changes;
  changes.bNewBinding = stamp.ullGeneration != m_Last.ullGeneration;
  if (!m_bKnown || changes.bNewBinding) {
    changes.bPublic = changes.bPrivate = true;
  } else {
    // Counts wrap: only the difference matters.
    changes.bPublic = static_cast<uint32_t>(stamp.ulPublicChanges - m_Last.ulPublicChanges) != sent.ulPublic;
    changes.bPrivate = static_cast<uint32_t>(stamp.ulPrivateChanges - m_Last.ulPrivateChanges) != sent.ulPrivate;
  }
  m_Last = stamp;
  m_bKnown = true;
  return changes;
}
