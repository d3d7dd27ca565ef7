// The library context against the real daemon: initialisation and
// finalisation in each locking mode, the arguments C_Initialize refuses, a
// forked child, and the answers of the library functions.
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "p11/api/tests/module_fixture.h"
#include "tests/support/child_process.h"

namespace {

// Mutex callbacks that make real mutexes and record every call.
struct MutexRecord {
  std::mutex guard;
  std::set<void*> live;
  int created = 0;
  int destroyed = 0;
  int locks = 0;
  int unlocks = 0;
  int unknown = 0;  // calls with a handle the application never gave

  void Reset() {
    std::lock_guard<std::mutex> lock(guard);
    live.clear();
    created = destroyed = locks = unlocks = unknown = 0;
  }
};
MutexRecord g_record;

CK_RV RecordCreate(CK_VOID_PTR_PTR ppMutex) {
  std::lock_guard<std::mutex> lock(g_record.guard);
  *ppMutex = new std::mutex;
  g_record.live.insert(*ppMutex);
  ++g_record.created;
  return CKR_OK;
}

CK_RV RecordDestroy(CK_VOID_PTR pMutex) {
  std::lock_guard<std::mutex> lock(g_record.guard);
  if (g_record.live.erase(pMutex) == 0) {
    ++g_record.unknown;
    return CKR_MUTEX_BAD;
  }
  delete static_cast<std::mutex*>(pMutex);
  ++g_record.destroyed;
  return CKR_OK;
}

CK_RV RecordLock(CK_VOID_PTR pMutex) {
  {
    std::lock_guard<std::mutex> lock(g_record.guard);
    if (g_record.live.count(pMutex) == 0) {
      ++g_record.unknown;
      return CKR_MUTEX_BAD;
    }
    ++g_record.locks;
  }
  static_cast<std::mutex*>(pMutex)->lock();
  return CKR_OK;
}

CK_RV RecordUnlock(CK_VOID_PTR pMutex) {
  std::lock_guard<std::mutex> lock(g_record.guard);
  if (g_record.live.count(pMutex) == 0) {
    ++g_record.unknown;
    return CKR_MUTEX_BAD;
  }
  ++g_record.unlocks;
  static_cast<std::mutex*>(pMutex)->unlock();
  return CKR_OK;
}

CK_C_INITIALIZE_ARGS Args(CK_FLAGS flags, bool bCallbacks) {
  CK_C_INITIALIZE_ARGS args{};
  args.flags = flags;
  if (bCallbacks) {
    args.CreateMutex = RecordCreate;
    args.DestroyMutex = RecordDestroy;
    args.LockMutex = RecordLock;
    args.UnlockMutex = RecordUnlock;
  }
  return args;
}

using LibraryContext = ModuleTest;

// A whole life of the library twice: the application's mutexes are made
// for the context, the slot manager and each slot, locked and unlocked in
// pairs with the handles they were made with, and all destroyed by
// C_Finalize; with the module's own locking none of them is called.
TEST_F(LibraryContext, EachLockingModeServesTwoLivesAndLeavesNothingBehind) {
  ASSERT_TRUE(StartWithToken()) << stack_.Daemon().Output();
  struct Mode {
    const char* name;
    CK_C_INITIALIZE_ARGS args;
    bool bNull;
    bool bApplicationMutexes;
  };
  const Mode modes[] = {
      {"no arguments", {}, true, false},
      {"all zero", Args(0, false), false, false},
      {"OS locking with callbacks", Args(CKF_OS_LOCKING_OK, true), false, false},
      {"the application's callbacks", Args(0, true), false, true},
      {"callbacks, no threads", Args(CKF_LIBRARY_CANT_CREATE_OS_THREADS, true), false, true},
  };
  for (const Mode& mode : modes) {
    SCOPED_TRACE(mode.name);
    g_record.Reset();
    for (int life = 0; life < 2; ++life) {
      CK_C_INITIALIZE_ARGS args = mode.args;
      ASSERT_EQ(C_Initialize(mode.bNull ? nullptr : &args), CKR_OK);
      EXPECT_EQ(C_Initialize(nullptr), CKR_CRYPTOKI_ALREADY_INITIALIZED) << "counted only once";
      CK_ULONG count = 0;
      EXPECT_EQ(C_GetSlotList(CK_TRUE, nullptr, &count), CKR_OK);
      EXPECT_EQ(count, 1u);
      CK_TOKEN_INFO info;
      EXPECT_EQ(C_GetTokenInfo(kSlot0, &info), CKR_OK);
      EXPECT_EQ(C_Finalize(nullptr), CKR_OK);
      EXPECT_EQ(C_Finalize(nullptr), CKR_CRYPTOKI_NOT_INITIALIZED) << "one C_Finalize ends one C_Initialize";
      EXPECT_EQ(C_GetSlotList(CK_TRUE, nullptr, &count), CKR_CRYPTOKI_NOT_INITIALIZED);
    }
    std::lock_guard<std::mutex> lock(g_record.guard);
    if (mode.bApplicationMutexes) {
      EXPECT_EQ(g_record.created, 2 * 4) << "context, slot manager and two slots, in each life";
      EXPECT_GE(g_record.locks, 2 * 2);
    } else {
      EXPECT_EQ(g_record.created, 0);
    }
    EXPECT_EQ(g_record.destroyed, g_record.created);
    EXPECT_EQ(g_record.locks, g_record.unlocks);
    EXPECT_EQ(g_record.unknown, 0);
  }
}

// Refused arguments are refused after the daemon connection is made, and a
// refused call counts for nothing: a good one after it initialises.
TEST_F(LibraryContext, RefusedArgumentsLeaveTheLibraryUninitialised) {
  ASSERT_TRUE(StartWithToken()) << stack_.Daemon().Output();
  int dummy = 0;
  struct Case {
    const char* name;
    CK_C_INITIALIZE_ARGS args;
  };
  std::vector<Case> cases = {{"reserved pointer", Args(0, false)},
                             {"unknown flag", Args(4, false)},
                             {"two callbacks", Args(0, false)}};
  cases[0].args.pReserved = &dummy;
  cases[2].args.CreateMutex = RecordCreate;
  cases[2].args.LockMutex = RecordLock;
  for (Case& c : cases) {
    EXPECT_EQ(C_Initialize(&c.args), CKR_ARGUMENTS_BAD) << c.name;
    CK_ULONG count = 0;
    EXPECT_EQ(C_GetSlotList(CK_FALSE, nullptr, &count), CKR_CRYPTOKI_NOT_INITIALIZED) << c.name;
  }
  Initialize();
  cases[0].args.pReserved = &dummy;
  EXPECT_EQ(C_Initialize(&cases[0].args), CKR_CRYPTOKI_ALREADY_INITIALIZED) << "arguments are not looked at once set up";
  EXPECT_EQ(C_Finalize(&dummy), CKR_ARGUMENTS_BAD);
}

// A forked child starts with an uninitialised library and nothing of its
// parent's connection; it initialises afresh and works, and the parent goes
// on as before.
TEST_F(LibraryContext, AForkedChildStartsAfreshAndLeavesItsParentAlone) {
  ASSERT_TRUE(StartWithToken()) << stack_.Daemon().Output();
  Initialize();
  qvtest::ChildProcess child([] {
    CK_ULONG count = 0;
    if (C_GetSlotList(CK_TRUE, nullptr, &count) != CKR_CRYPTOKI_NOT_INITIALIZED) return 1;
    if (C_Finalize(nullptr) != CKR_CRYPTOKI_NOT_INITIALIZED) return 2;
    if (C_Initialize(nullptr) != CKR_OK) return 3;
    CK_SLOT_ID slots[4];
    count = 4;
    if (C_GetSlotList(CK_TRUE, slots, &count) != CKR_OK || count != 1 || slots[0] != kSlot0) return 4;
    CK_TOKEN_INFO info;
    if (C_GetTokenInfo(kSlot0, &info) != CKR_OK) return 5;
    return C_Finalize(nullptr) == CKR_OK ? 0 : 6;
  });
  EXPECT_EQ(child.Wait(), 0);
  CK_TOKEN_INFO info;
  EXPECT_EQ(C_GetTokenInfo(kSlot0, &info), CKR_OK);
  CK_SLOT_ID slot = 0;
  EXPECT_EQ(C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr), CKR_NO_EVENT);
}

// What the library functions answer, before and after C_Initialize, where
// PKCS#11 names the answer.
TEST_F(LibraryContext, LibraryFunctionsAnswerAsTheStandardSays) {
  ASSERT_TRUE(StartWithToken()) << stack_.Daemon().Output();
  CK_FUNCTION_LIST_PTR list = nullptr;
  EXPECT_EQ(C_GetFunctionList(nullptr), CKR_ARGUMENTS_BAD);
  ASSERT_EQ(C_GetFunctionList(&list), CKR_OK) << "no initialisation needed";
  EXPECT_EQ(list->version.major, 2);
  EXPECT_EQ(list->version.minor, 11);
  EXPECT_EQ(list->C_WaitForSlotEvent, &C_WaitForSlotEvent);
  EXPECT_EQ(list->C_VerifyRecoverInit, &C_VerifyRecoverInit);

  CK_INFO info;
  CK_OBJECT_HANDLE object;
  CK_ULONG count = 7;
  EXPECT_EQ(C_GetInfo(&info), CKR_CRYPTOKI_NOT_INITIALIZED);
  EXPECT_EQ(C_GetFunctionStatus(1), CKR_CRYPTOKI_NOT_INITIALIZED);
  EXPECT_EQ(C_GetOperationState(1, nullptr, &count), CKR_FUNCTION_NOT_SUPPORTED);
  EXPECT_EQ(C_FindObjects(1, nullptr, 1, &count), CKR_CRYPTOKI_NOT_INITIALIZED);
  EXPECT_EQ(C_FindObjects(1, &object, 0, &count), CKR_OK);
  EXPECT_EQ(count, 0u);

  Initialize();
  EXPECT_EQ(C_GetInfo(nullptr), CKR_ARGUMENTS_BAD);
  ASSERT_EQ(C_GetInfo(&info), CKR_OK);
  EXPECT_EQ(info.cryptokiVersion.major, 2);
  EXPECT_EQ(info.cryptokiVersion.minor, 11);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(info.manufacturerID), 32), PaddedLabel("Kestrix Technologies Co., Ltd."));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(info.libraryDescription), 32), PaddedLabel("Tokenvale PKCS#11 Library"));
  EXPECT_EQ(info.libraryVersion.major, 1);
  EXPECT_EQ(info.libraryVersion.minor, 21);
  EXPECT_EQ(C_GetFunctionStatus(1), CKR_FUNCTION_NOT_PARALLEL);
  EXPECT_EQ(C_CancelFunction(1), CKR_FUNCTION_NOT_PARALLEL);
  EXPECT_EQ(C_DigestEncryptUpdate(1, nullptr, 0, nullptr, nullptr), CKR_FUNCTION_NOT_SUPPORTED);
  EXPECT_EQ(C_FindObjects(1, nullptr, 1, &count), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(C_FindObjects(1, &object, 1, nullptr), CKR_ARGUMENTS_BAD);
}

}  // namespace
