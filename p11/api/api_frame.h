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
//   4 FindSession     under the transaction (every call addressed by
//                     session takes it, so that a removal applied, or only
//                     noticed, while the call waited for the transaction is
//                     seen): a session the removal took is closed and
//                     answers CKR_SESSION_HANDLE_INVALID, whether the slot
//                     dropped it already or its token is gone from the slot
//                     or on its way out (its removal notice waits for this
//                     transaction, CSlot::IsRemovalNoticed); one that its own
//                     closing (C_CloseSession, C_CloseAllSessions) took while
//                     the call waited answers CKR_SESSION_CLOSED. The call's
//                     own work begins once its session is found.
//     TokenPresent    CKR_TOKEN_NOT_PRESENT / CKR_TOKEN_NOT_RECOGNIZED
//   5 LockToken       CKR_TOKEN_NOT_PRESENT without a token object, else
//                     the lock's own code (logged)
//   6 BindPkiApplication  CKR_TOKEN_NOT_PRESENT when the token is gone (the
//                     slot takes it as absent, with a slot event, as the
//                     transaction ends); CKR_DEVICE_ERROR when the
//                     transaction lost the daemon or the card failed the
//                     selection; any other failure CKR_TOKEN_NOT_RECOGNIZED
//                     (or its own code, where the twin asks for that), which
//                     a call addressed by session answers as
//                     CKR_FUNCTION_FAILED (see Answer)
//   7 CheckLogin      CKR_USER_NOT_LOGGED_IN with nobody logged in; a
//                     user's login is proved again with the cached PIN
//                     (CCryptToken::ReVerifyUPin): a PIN the token refuses
//                     ends the login, and the call answers
//                     CKR_USER_NOT_LOGGED_IN where it demands one and goes
//                     on as nobody's where it is optional, its handles of
//                     private objects answering as after C_Logout
//                     (CSlot::ObjectForApplication); any other
//                     failure (CKR_DEVICE_ERROR for a card error or no
//                     reply) is answered and the login stands
//   8 Run             the work, inside a catch-all (CKR_GENERAL_ERROR)
//   any failure once the transaction is held, of a stage, a check or the
//                     work: CKR_DEVICE_ERROR in a transaction whose daemon
//                     went; else, when the token is found gone by then, a
//                     call addressed by session answers CKR_DEVICE_REMOVED
//                     (never CKR_TOKEN_NOT_PRESENT: its session is closed
//                     with the token) and one addressed by slot
//                     CKR_TOKEN_NOT_PRESENT, whatever code the failing step
//                     gave; else CKR_DEVICE_ERROR when the card failed a
//                     command of the call (see Answer). Work that succeeded answers CKR_OK
//                     even when the token went after it.
//   9 (destructor)    the token unlocked when stage 5 locked it, then the
//                     transaction (or its in-process part) released; a token
//                     found gone takes the slot's sessions with it there
//                     (CSlot::EndTransaction), before the call returns
//
// A twin takes one entry below: the stage sequence its function needs, with
// the function's own checks at the places the entry names (each a callable
// giving CKR_OK to go on, or the code to return; NoChecks for none), and its
// work. The stages themselves are the frame's own, so none can be taken out
// of order. Work that takes a stage in the middle of it (the token lock, the
// PKI application, the login, a nested token lock) reaches it through
// CCallStages, which the frame implements: there a stage taken without the
// one it builds on (the lock without the whole transaction, the PKI
// application without the lock) answers CKR_GENERAL_ERROR, as every stage
// taken out of order does, token or not: that is a fault of the code.
#pragma once

#include <cxxabi.h>

#include <cstdint>
#include <exception>
#include <functional>

#include <p11-kit/pkcs11.h>

#include "p11/objects/call_stages.h"
#include "p11/session/p11_session.h"
#include "runtime/msg_log.h"

class CCryptToken;
class CSlot;

class CApiFrame final : public CCallStages {
 public:
  CApiFrame() = default;
  ~CApiFrame();
  CApiFrame(const CApiFrame&) = delete;
  CApiFrame& operator=(const CApiFrame&) = delete;

  // Whether the PKCS#11 extension function selects the token's PKI
  // application.
  enum class Pki { kSelected, kNotSelected };

  static CK_RV NoChecks() { return CKR_OK; }

  // ---------------------------------------------------- the library alone
  // Stage 1.
  static CK_RV Initialized();

  // ------------------------------------------------ calls addressed by slot
  // 1, arguments, 2, slotChecks, 3, work.
  template <typename Arguments, typename SlotChecks, typename Work>
  CK_RV InSlot(CK_SLOT_ID slotID, Arguments&& arguments, SlotChecks&& slotChecks, Work&& work) {
    CK_RV rv;
    if ((rv = Initialized()) != CKR_OK || (rv = arguments()) != CKR_OK || (rv = SlotById(slotID)) != CKR_OK ||
        (rv = slotChecks()) != CKR_OK || (rv = BeginTransaction()) != CKR_OK)
      return Answer(rv);
    return Run(work);
  }
  // 1, arguments, 2, the in-process part of 3, work: for work that asks the
  // daemon about the slot and sends its token nothing, so that it waits for
  // no other process's command.
  template <typename Arguments, typename Work>
  CK_RV InSlotInProcess(CK_SLOT_ID slotID, Arguments&& arguments, Work&& work) {
    CK_RV rv;
    if ((rv = Initialized()) != CKR_OK || (rv = arguments()) != CKR_OK || (rv = SlotById(slotID)) != CKR_OK ||
        (rv = BeginInProcessTransaction()) != CKR_OK)
      return Answer(rv);
    return Run(work);
  }
  // 1, 2, 3, a token present, checks, work; for work on the mechanism
  // table, which a token not read since it came reads under the token lock.
  template <typename Checks, typename Work>
  CK_RV InSlotWithToken(CK_SLOT_ID slotID, Checks&& checks, Work&& work) {
    CK_RV rv;
    if ((rv = Initialized()) != CKR_OK || (rv = SlotById(slotID)) != CKR_OK || (rv = BeginTransaction()) != CKR_OK ||
        (rv = TokenPresent()) != CKR_OK || (rv = checks()) != CKR_OK ||
        (rv = ReadMechanismsOnce()) != CKR_OK)
      return Answer(rv);
    return Run(work);
  }
  // 1, arguments, 2, 3, a token present, 5, then the work, which takes 6
  // (BindPkiApplication) only where it sends the card more than the lock.
  template <typename Arguments, typename Work>
  CK_RV InSlotOnToken(CK_SLOT_ID slotID, Arguments&& arguments, Work&& work) {
    CK_RV rv;
    if ((rv = Initialized()) != CKR_OK || (rv = arguments()) != CKR_OK || (rv = SlotById(slotID)) != CKR_OK ||
        (rv = BeginTransaction()) != CKR_OK || (rv = TokenPresent()) != CKR_OK || (rv = LockToken()) != CKR_OK)
      return Answer(rv);
    return Run(work);
  }
  // The token's initialisation: 1, 2, arguments, 3, checks, a token
  // present, 5, work (which selects no PKI application).
  template <typename Arguments, typename Checks, typename Work>
  CK_RV InTokenToInitialise(CK_SLOT_ID slotID, Arguments&& arguments, Checks&& checks, Work&& work) {
    CK_RV rv;
    if ((rv = Initialized()) != CKR_OK || (rv = SlotById(slotID)) != CKR_OK || (rv = arguments()) != CKR_OK ||
        (rv = BeginTransaction()) != CKR_OK || (rv = checks()) != CKR_OK || (rv = TokenPresent()) != CKR_OK ||
        (rv = LockToken()) != CKR_OK)
      return Answer(rv);
    return Run(work);
  }
  // The extension functions' token frame: 1, arguments, 2, 3, the slot's
  // token object (CKR_TOKEN_NOT_PRESENT without one), 5, then with
  // Pki::kSelected 6, and the work.
  template <typename Arguments, typename Work>
  CK_RV OnTokenOfSlot(CK_SLOT_ID slotID, Arguments&& arguments, Pki pki, Work&& work) {
    CK_RV rv;
    if ((rv = Initialized()) != CKR_OK || (rv = arguments()) != CKR_OK || (rv = SlotById(slotID)) != CKR_OK ||
        (rv = BeginTransaction()) != CKR_OK)
      return Answer(rv);
    if (m_pToken == nullptr) return CKR_TOKEN_NOT_PRESENT;
    if ((rv = LockToken()) != CKR_OK) return Answer(rv);
    return Run([&] {
      if (pki == Pki::kSelected) {
        const CK_RV bound = BindPkiApplication(PkiFailure::kNotRecognized);
        if (bound != CKR_OK) return bound;
      }
      return work();
    });
  }
  // 2 and 3 without stage 1 (before C_Initialize no slot is known), work.
  template <typename Work>
  CK_RV InSlotTransaction(CK_SLOT_ID slotID, Work&& work) {
    CK_RV rv;
    if ((rv = SlotById(slotID)) != CKR_OK || (rv = BeginTransaction()) != CKR_OK) return Answer(rv);
    return Run(work);
  }

  // --------------------------------------------- calls addressed by session
  // Each looks its session up under the transaction (stage 4), so that a
  // removal the call waited behind answers as the removal: the session
  // closed.
  //
  // 1 to 4, work.
  template <typename Work>
  CK_RV InSession(CK_SESSION_HANDLE hSession, Work&& work) {
    const CK_RV rv = EnterSession(hSession);
    return rv != CKR_OK ? Answer(rv) : Run(work);
  }
  // The same; a failure of the call after stage 4 (CKR_BUFFER_TOO_SMALL
  // aside) ends the session's operation ended.
  template <typename Work>
  CK_RV InSession(CK_SESSION_HANDLE hSession, CP11Session::Operation ended, Work&& work) {
    const CK_RV rv = EnterSession(hSession);
    return rv != CKR_OK ? Answer(rv) : Ending(ended, Run(work));
  }
  // 1, 2, the in-process part of 3, 4, work.
  template <typename Work>
  CK_RV InSessionInProcess(CK_SESSION_HANDLE hSession, Work&& work) {
    const CK_RV rv = EnterSession(hSession, Transaction::kInProcess);
    return rv != CKR_OK ? Answer(rv) : Run(work);
  }
  // 1 to 4, then 5, 6, 7 (a user demanded) and the work.
  template <typename Work>
  CK_RV AsUserOnToken(CK_SESSION_HANDLE hSession, Work&& work) {
    const CK_RV rv = EnterSession(hSession);
    return rv != CKR_OK ? Answer(rv) : Run([&] { return UserOnToken(work); });
  }
  // The same; a failure after stage 4 (CKR_BUFFER_TOO_SMALL aside) ends the
  // session's operation ended.
  template <typename Work>
  CK_RV AsUserOnToken(CK_SESSION_HANDLE hSession, CP11Session::Operation ended, Work&& work) {
    const CK_RV rv = EnterSession(hSession);
    return rv != CKR_OK ? Answer(rv) : Ending(ended, Run([&] { return UserOnToken(work); }));
  }
  // 1 to 4, checks, 5, then 6 and the work.
  template <typename Checks, typename Work>
  CK_RV InSessionOnToken(CK_SESSION_HANDLE hSession, Checks&& checks, Work&& work) {
    CK_RV rv;
    if ((rv = EnterSession(hSession)) != CKR_OK || (rv = checks()) != CKR_OK || (rv = LockToken()) != CKR_OK)
      return Answer(rv);
    return Run([&] {
      const CK_RV bound = BindPkiApplication(PkiFailure::kNotRecognized);
      return bound != CKR_OK ? bound : work();
    });
  }
  // 1 to 4, 5, then 6, 7 (a login optional) and the work.
  template <typename Work>
  CK_RV InSessionOnTokenProvingLogin(CK_SESSION_HANDLE hSession, Work&& work) {
    CK_RV rv;
    if ((rv = EnterSession(hSession)) != CKR_OK || (rv = LockToken()) != CKR_OK) return Answer(rv);
    return Run([&] { return ProvingLogin(work); });
  }
  // The same; a failure after stage 4 (CKR_BUFFER_TOO_SMALL aside) ends the
  // session's operation ended.
  template <typename Work>
  CK_RV InSessionOnTokenProvingLogin(CK_SESSION_HANDLE hSession, CP11Session::Operation ended, Work&& work) {
    CK_RV rv = EnterSession(hSession);
    if (rv != CKR_OK) return Answer(rv);
    rv = LockToken();
    return Ending(ended, rv == CKR_OK ? Run([&] { return ProvingLogin(work); }) : Answer(rv));
  }
  // 1, arguments, 1 to 4, checks, 5, work.
  template <typename Arguments, typename Checks, typename Work>
  CK_RV InSessionLocked(CK_SESSION_HANDLE hSession, Arguments&& arguments, Checks&& checks, Work&& work) {
    CK_RV rv;
    if ((rv = Initialized()) != CKR_OK || (rv = arguments()) != CKR_OK || (rv = EnterSession(hSession)) != CKR_OK ||
        (rv = checks()) != CKR_OK || (rv = LockToken()) != CKR_OK)
      return Answer(rv);
    return Run(work);
  }
  // 1, arguments, 1 to 4, a token present, checks, work.
  template <typename Arguments, typename Checks, typename Work>
  CK_RV InSessionWithToken(CK_SESSION_HANDLE hSession, Arguments&& arguments, Checks&& checks, Work&& work) {
    const CK_RV rv = SessionWithToken(hSession, arguments, checks);
    return rv != CKR_OK ? Answer(rv) : Run(work);
  }
  // 1, arguments, 1 to 4, a token present, checks, 5, work.
  template <typename Arguments, typename Checks, typename Work>
  CK_RV InSessionWithTokenLocked(CK_SESSION_HANDLE hSession, Arguments&& arguments, Checks&& checks, Work&& work) {
    CK_RV rv;
    if ((rv = SessionWithToken(hSession, arguments, checks)) != CKR_OK || (rv = LockToken()) != CKR_OK)
      return Answer(rv);
    return Run(work);
  }
  // The security officer's calls: 1 to 4, the SO logged in on the slot
  // (CKR_USER_NOT_LOGGED_IN), checks, 5, then 6 with the binding's own code
  // and the work. The login is read under the transaction, after the
  // session: a removal the call waited behind ends both, and answers as the
  // removal.
  template <typename Checks, typename Work>
  CK_RV AsSecurityOfficerOnToken(CK_SESSION_HANDLE hSession, Checks&& checks, Work&& work) {
    CK_RV rv;
    if ((rv = EnterSession(hSession)) != CKR_OK) return Answer(rv);
    if (!SecurityOfficerLoggedIn()) return Answer(CKR_USER_NOT_LOGGED_IN);
    if ((rv = checks()) != CKR_OK || (rv = LockToken()) != CKR_OK) return Answer(rv);
    return Run([&] {
      const CK_RV bound = BindPkiApplication(PkiFailure::kAsReturned);
      return bound != CKR_OK ? bound : work();
    });
  }

  // The work; an exception that leaves it is logged and gives
  // CKR_GENERAL_ERROR (a thread's cancellation passes). Its answer is
  // Answer's.
  template <typename Work>
  CK_RV Run(Work&& work) {
    CK_RV rv = CKR_GENERAL_ERROR;
    try {
      rv = work();
    } catch (abi::__forced_unwind&) {
      throw;
    } catch (const std::exception& e) {
      MsgLogError("P11_IN", "An exception ended the work of a call: %s", e.what());
    } catch (...) {
      MsgLogError("P11_IN", "An exception ended the work of a call.");
    }
    return Answer(rv);
  }

  // The stages work takes in the middle of it.
  CK_RV LockToken() override;
  CK_RV BindPkiApplication(PkiFailure failure) override;
  CK_RV CheckLogin(Login rule) override;
  CK_RV LockTokenAgain() override;
  void UnlockTokenAgain() override;

  // A test's hold on the moment a call's own work begins: once a call
  // addressed by session has found its session (stage 4), hook runs on the
  // calling thread, for every such call until it is set empty again. Set it
  // only while no call runs.
  static void SetOwnWorkHook(std::function<void()> hook);

  // The work's answer is passed on as it is even when the token went: the
  // daemon's own reply code, which the pass-through commands give
  // management tools. Called by the work.
  void AnswerAsReturned() { m_bAnswerAsReturned = true; }

  CSlot* Slot() const { return m_pSlot; }
  CP11Session* Session() const { return m_pSession; }
  // The token of the slot, taken in the transaction (null before it, and
  // in its in-process part alone).
  CCryptToken* Token() const { return m_pToken; }

 private:
  enum class Transaction { kWhole, kInProcess };

  CK_RV SlotById(CK_SLOT_ID slotID);
  // Also notes how many times the slot has dropped its sessions by then.
  CK_RV SlotOfSession(CK_SESSION_HANDLE hSession);
  CK_RV BeginTransaction();
  CK_RV BeginInProcessTransaction();
  CK_RV FindSession(CK_SESSION_HANDLE hSession);
  CK_RV TokenPresent();
  // Locks the token when its mechanism table has not been read since it
  // came: the lock reads it.
  CK_RV ReadMechanismsOnce();
  bool SecurityOfficerLoggedIn() const;
  // A stage taken out of order: noted, so that the call answers
  // CKR_GENERAL_ERROR whatever became of the token.
  CK_RV OutOfOrder();
  // Stages 1 to 4 of a call addressed by session, in their order, with the
  // whole transaction or its in-process part.
  CK_RV EnterSession(CK_SESSION_HANDLE hSession, Transaction transaction = Transaction::kWhole);
  // Ends the session's operation after a failure (CKR_BUFFER_TOO_SMALL
  // aside); rv is returned.
  CK_RV Ending(CP11Session::Operation ended, CK_RV rv);
  // What a call that fails with rv once it holds the transaction (in a
  // stage, a check or the work) answers. A call whose transaction lost the
  // daemon (qvCCommander::DaemonLostInTransaction) answers CKR_DEVICE_ERROR,
  // whatever the call made of the failure on its way up: nothing is known of
  // the token, and sessions and login stay. A call addressed by session
  // answers its look-up's code when stage 4 failed; once it has its session,
  // a token found gone by its end (TokenFoundGone), or a failure that says
  // the token is not present, answers CKR_DEVICE_REMOVED, whatever the
  // failing step gave (a null token or storage, a signature that failed, a
  // volume that did not mount, a file that could not be read, a PIN the
  // token did not confirm). A call addressed by slot that finds the token
  // gone answers CKR_TOKEN_NOT_PRESENT, unless its answer says so already:
  // CKR_DEVICE_REMOVED (a write whose landing is unknown) or a session gone.
  // A stage taken out of order (OutOfOrder), a result before the transaction
  // (or its in-process part), and the result of work that asked for it
  // (AnswerAsReturned), are rv. A failure the work did not judge, of a call
  // the card failed a command of, is CKR_DEVICE_ERROR (CardFailure). A call
  // addressed by session answers CKR_TOKEN_NOT_RECOGNIZED, which no function
  // of its kind may give, as CKR_FUNCTION_FAILED.
  CK_RV Answer(CK_RV rv);
  // A failure the work did not judge (CKR_FUNCTION_FAILED,
  // CKR_GENERAL_ERROR, CKR_TOKEN_NOT_RECOGNIZED) of a call during whose
  // transaction the token counted a command failed at the card or the
  // daemon (CCryptToken::FailedCommands, which leaves out what the lock's
  // catch-up absorbed): CKR_DEVICE_ERROR. Any other code, the card's
  // verdicts and the module's refusals among them, and a failure without
  // such a command, is rv.
  CK_RV CardFailure(CK_RV rv) const;
  // Whether the slot's token went while the call held the transaction: a
  // daemon reply of the transaction said so, or a removal notice for the
  // slot has reached this process (CSlot::IsRemovalNoticed). The daemon's
  // slot state is not asked: a daemon started anew has its slots empty for a
  // moment while the token stays in.
  bool TokenFoundGone();

  template <typename Work>
  CK_RV UserOnToken(Work& work) {
    CK_RV staged;
    if ((staged = LockToken()) != CKR_OK || (staged = BindPkiApplication(PkiFailure::kNotRecognized)) != CKR_OK ||
        (staged = CheckLogin(Login::kDemanded)) != CKR_OK)
      return staged;
    return work();
  }

  template <typename Work>
  CK_RV ProvingLogin(Work& work) {
    CK_RV staged;
    if ((staged = BindPkiApplication(PkiFailure::kNotRecognized)) != CKR_OK ||
        (staged = CheckLogin(Login::kOptional)) != CKR_OK)
      return staged;
    return work();
  }

  template <typename Arguments, typename Checks>
  CK_RV SessionWithToken(CK_SESSION_HANDLE hSession, Arguments& arguments, Checks& checks) {
    CK_RV rv;
    if ((rv = Initialized()) != CKR_OK || (rv = arguments()) != CKR_OK || (rv = EnterSession(hSession)) != CKR_OK ||
        (rv = TokenPresent()) != CKR_OK)
      return rv;
    return checks();
  }

  CSlot* m_pSlot = nullptr;
  CP11Session* m_pSession = nullptr;
  bool m_bBySession = false;
  uint64_t m_ulSessionDrops = 0;  // CSlot::FindSession's count when the slot was found
  CCryptToken* m_pToken = nullptr;
  bool m_bAnswerAsReturned = false;
  uint32_t m_ulFailedBefore = 0;  // the token's failed commands when the transaction began
  bool m_bInTransaction = false;
  bool m_bInProcessOnly = false;
  bool m_bLocked = false;
  bool m_bOutOfOrder = false;
};
