// The common frame of the module's internal functions (the twins that the
// exported C_ functions call): the stages a call passes before its work, in
// this order, each with the code it fails with, and one exit that gives back
// what the call took, whatever way it leaves.
//
//   1 Initialized     CKR_CRYPTOKI_NOT_INITIALIZED
//   2 SlotById        CKR_SLOT_ID_INVALID          (calls addressed by slot)
//     SlotOfSession   CKR_SESSION_HANDLE_INVALID   (calls addressed by session)
//   3 BeginTransaction  the slot transaction
//     BeginInProcessTransaction  its in-process part alone, for the digests:
//                     they compute in this process on the session alone, so
//                     other processes need not wait for them (nor they for
//                     other processes); the other threads of this process
//                     still do, which keeps the session consistent
//   4 FindSession     CKR_SESSION_HANDLE_INVALID
//     TokenPresent    CKR_TOKEN_NOT_PRESENT / CKR_TOKEN_NOT_RECOGNIZED
//   5 LockToken       the lock's own code
//   6 BindPkiApplication  CKR_TOKEN_NOT_PRESENT when the token is gone (the
//                     slot takes it as absent, with a slot event, as the
//                     transaction ends); any other failure
//                     CKR_TOKEN_NOT_RECOGNIZED (or its own code, where
//                     the twin asks for that)
//   7 CheckLogin      CKR_USER_NOT_LOGGED_IN
//   8 Run             the work, inside a catch-all (CKR_GENERAL_ERROR)
//   9 (destructor)    the token unlocked when stage 5 locked it, then the
//                     transaction (or its in-process part) released
//
// A twin takes the stages its function needs and may check its arguments in
// between. A stage taken without the one it builds on (a slot before the
// transaction, the whole transaction before the token, its presence or the
// login, the lock before the PKI application) answers CKR_GENERAL_ERROR.
#pragma once

#include <cxxabi.h>

#include <exception>

#include <p11-kit/pkcs11.h>

#include "runtime/msg_log.h"

class CCryptToken;
class CP11Session;
class CSlot;

class CApiFrame {
 public:
  enum class Login {
    kDemanded,  // a user must be logged in
    kOptional,  // checked only when a user is logged in
  };

  CApiFrame() = default;
  ~CApiFrame();
  CApiFrame(const CApiFrame&) = delete;
  CApiFrame& operator=(const CApiFrame&) = delete;

  // How stage 6 reports a failure other than a token gone.
  enum class PkiFailure {
    kNotRecognized,  // CKR_TOKEN_NOT_RECOGNIZED
    kAsReturned,     // the code the token access object returned
  };

  static CK_RV Initialized();
  CK_RV SlotById(CK_SLOT_ID slotID);
  CK_RV SlotOfSession(CK_SESSION_HANDLE hSession);
  CK_RV BeginTransaction();
  CK_RV BeginInProcessTransaction();
  CK_RV FindSession(CK_SESSION_HANDLE hSession);
  // Stages 1 to 4 of a call addressed by session, in their order.
  CK_RV EnterSession(CK_SESSION_HANDLE hSession);
  // The same with the transaction's in-process part alone.
  CK_RV EnterSessionInProcess(CK_SESSION_HANDLE hSession);
  CK_RV TokenPresent();
  CK_RV LockToken();
  CK_RV BindPkiApplication(PkiFailure failure = PkiFailure::kNotRecognized);
  // The user's cached PIN is presented to the token again.
  CK_RV CheckLogin(Login rule);

  // The work; an exception that leaves it is logged and gives
  // CKR_GENERAL_ERROR (a thread's cancellation passes).
  template <typename Work>
  CK_RV Run(Work&& work) {
    try {
      return work();
    } catch (abi::__forced_unwind&) {
      throw;
    } catch (const std::exception& e) {
      MsgLogError("P11_IN", "An exception ended the work of a call: %s", e.what());
    } catch (...) {
      MsgLogError("P11_IN", "An exception ended the work of a call.");
    }
    return CKR_GENERAL_ERROR;
  }

  CSlot* Slot() const { return m_pSlot; }
  CP11Session* Session() const { return m_pSession; }
  // The token of the slot, taken in the transaction (null before it, and
  // in its in-process part alone).
  CCryptToken* Token() const { return m_pToken; }

 private:
  CSlot* m_pSlot = nullptr;
  CP11Session* m_pSession = nullptr;
  CCryptToken* m_pToken = nullptr;
  bool m_bInTransaction = false;
  bool m_bInProcessOnly = false;
  bool m_bLocked = false;
};
