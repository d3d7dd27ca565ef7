// The stages of a running PKCS#11 call that its work takes in the middle of
// it, as the layers below the module's functions reach them: the token lock,
// the token's PKI application, the login proved again, and a token lock
// nested in the call's own. The api layer's frame implements it; each stage
// answers as the frame's does (api/api_frame.h), and what a stage took is
// given back when the call ends.
#pragma once

#include <p11-kit/pkcs11.h>

class CCallStages {
 public:
  enum class Login {
    kDemanded,  // a user must be logged in
    kOptional,  // checked only when a user is logged in
  };
  // How the PKI application stage reports a failure other than a token gone.
  enum class PkiFailure {
    kNotRecognized,  // CKR_TOKEN_NOT_RECOGNIZED
    kAsReturned,     // the code the token access object returned
  };

  // The token lock, held until the call ends.
  virtual CK_RV LockToken() = 0;
  // The token's PKI application selected; the token lock must be held.
  virtual CK_RV BindPkiApplication(PkiFailure failure) = 0;
  // The user's cached PIN presented to the token again.
  virtual CK_RV CheckLogin(Login rule) = 0;

  // The token lock taken once more inside the call's own, and released
  // again; CInnerTokenLock pairs them.
  virtual CK_RV LockTokenAgain() = 0;
  virtual void UnlockTokenAgain() = 0;

 protected:
  ~CCallStages() = default;
};

// A token lock nested in the call's own, released on every return once it
// was taken.
class CInnerTokenLock {
 public:
  explicit CInnerTokenLock(CCallStages& stages) : m_Stages(stages) {}
  ~CInnerTokenLock() {
    if (m_bHeld) m_Stages.UnlockTokenAgain();
  }
  CInnerTokenLock(const CInnerTokenLock&) = delete;
  CInnerTokenLock& operator=(const CInnerTokenLock&) = delete;

  CK_RV Take() {
    const CK_RV rv = m_Stages.LockTokenAgain();
    m_bHeld = rv == CKR_OK;
    return rv;
  }

 private:
  CCallStages& m_Stages;
  bool m_bHeld = false;
};
