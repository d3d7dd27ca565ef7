// An application of the module as applications are built: it loads
// qvp11v211.so with dlopen, calls it through the function list, and ends in
// the ways applications end, with clean-up calls from its exit handlers,
// calls running on other threads, a forked child, or the module loaded and
// unloaded again and again. The tests of module_exit_test.cpp run it.
//
//   exiting_application MODULE SLOT PIN STEP...
//
// The steps, run in order; those that report print lines on standard
// output:
//   handler    registers an exit handler that calls C_GetSlotList,
//              C_Logout, C_CloseSession (the last session opened),
//              C_CloseAllSessions (SLOT) and C_Finalize and prints
//              "handler N <function> <answer>..." (N counts from 1 in the
//              order of registration)
//   init       C_Initialize (no arguments), which must answer CKR_OK
//   open       C_OpenSession on SLOT, read-write
//   login      C_Login of the user with PIN
//   digest     a SHA-1 digest in the last session
//   finalize   C_Finalize
//   generate   a thread of its own opens a session, logs in and generates
//              an RSA-1024 key pair on SLOT, a call that waits for the card
//   queue      a thread of its own opens a session on SLOT and asks for
//              random bytes, behind the generation's slot transaction
//   wait       a thread of its own waits for a slot event (C_WaitForSlotEvent
//              blocking)
//   sleep=MS   sleeps MS milliseconds
//   fork       forks: the child runs the remaining steps, the parent waits
//              for it, prints "child <status>", then checks that its own
//              FIFO is still there and its session still works ("parent
//              <FIFO there 0/1> <C_GenerateRandom answer>") and calls
//              exit(3)
//   unload     dlclose of the module; the next step that calls the module
//              loads it again
//   cycles=N   N times: the module loaded, C_Initialize, a session opened
//              and a digest made in it, C_Finalize and dlclose; after each
//              cycle "cycle I threads T descriptors D heap H" (threads and
//              open descriptors of the process, and in a build with the
//              sanitizers the heap bytes in use)
//   exit       exit(3) on this thread
//   exit-thread  exit(3) on a thread of its own; this thread then waits
// After the last step main returns 3.
#include <dirent.h>
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include <p11-kit/pkcs11.h>

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer's allocator keeps the heap; GCC ships no header for this.
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace {

constexpr int kOwnStatus = 3;

struct Application {
  std::string modulePath;
  CK_SLOT_ID slot = 0;
  std::string pin;
  void* library = nullptr;
  CK_FUNCTION_LIST_PTR p11 = nullptr;
  CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
  int handlers = 0;
};
Application g_app;

[[noreturn]] void Fail(const char* what, CK_RV rv = CKR_OK) {
  dprintf(STDERR_FILENO, "exiting_application: %s (0x%lX)\n", what, static_cast<unsigned long>(rv));
  _exit(100);
}

CK_FUNCTION_LIST_PTR Module() {
  if (g_app.p11 != nullptr) return g_app.p11;
  g_app.library = dlopen(g_app.modulePath.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (g_app.library == nullptr) Fail(dlerror());
  auto getList = reinterpret_cast<CK_C_GetFunctionList>(dlsym(g_app.library, "C_GetFunctionList"));
  if (getList == nullptr || getList(&g_app.p11) != CKR_OK) Fail("no function list");
  return g_app.p11;
}

void Unload() {
  if (g_app.library != nullptr && dlclose(g_app.library) != 0) Fail(dlerror());
  g_app.library = nullptr;
  g_app.p11 = nullptr;
}

void Check(const char* what, CK_RV rv) {
  if (rv != CKR_OK) Fail(what, rv);
}

CK_SESSION_HANDLE OpenSession() {
  CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
  Check("C_OpenSession", Module()->C_OpenSession(g_app.slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr,
                                                 &session));
  return session;
}

void Login(CK_SESSION_HANDLE session) {
  std::vector<CK_UTF8CHAR> pin(g_app.pin.begin(), g_app.pin.end());
  const CK_RV rv = Module()->C_Login(session, CKU_USER, pin.data(), pin.size());
  if (rv != CKR_OK && rv != CKR_USER_ALREADY_LOGGED_IN) Fail("C_Login", rv);
}

void Digest(CK_SESSION_HANDLE session) {
  CK_MECHANISM sha1 = {CKM_SHA_1, nullptr, 0};
  CK_BYTE data[] = "the module's digest";
  CK_BYTE digest[20];
  CK_ULONG length = sizeof digest;
  Check("C_DigestInit", Module()->C_DigestInit(session, &sha1));
  Check("C_Digest", Module()->C_Digest(session, data, sizeof data, digest, &length));
}

// The clean-up calls an application makes as it goes.
void CleanUpAtExit(int handler) {
  CK_FUNCTION_LIST_PTR p11 = Module();
  CK_ULONG count = 0;
  const CK_RV list = p11->C_GetSlotList(CK_TRUE, nullptr, &count);
  const CK_RV logout = p11->C_Logout(g_app.session);
  const CK_RV close = p11->C_CloseSession(g_app.session);
  const CK_RV closeAll = p11->C_CloseAllSessions(g_app.slot);
  const CK_RV finalize = p11->C_Finalize(nullptr);
  dprintf(STDOUT_FILENO,
          "handler %d C_GetSlotList 0x%lX C_Logout 0x%lX C_CloseSession 0x%lX C_CloseAllSessions 0x%lX "
          "C_Finalize 0x%lX\n",
          handler, static_cast<unsigned long>(list), static_cast<unsigned long>(logout),
          static_cast<unsigned long>(close), static_cast<unsigned long>(closeAll),
          static_cast<unsigned long>(finalize));
}

// atexit takes no argument: one function per handler, up to four.
template <int N>
void Handler() {
  CleanUpAtExit(N);
}
void RegisterHandler() {
  static void (*const handlers[])() = {Handler<1>, Handler<2>, Handler<3>, Handler<4>};
  if (g_app.handlers == 4 || atexit(handlers[g_app.handlers]) != 0) Fail("atexit");
  ++g_app.handlers;
}

// The calls on threads of their own may fail in any way (the process ends
// under them): their answers are not looked at.
void Generate() {
  CK_FUNCTION_LIST_PTR p11 = Module();
  CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
  p11->C_OpenSession(g_app.slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session);
  std::vector<CK_UTF8CHAR> pin(g_app.pin.begin(), g_app.pin.end());
  p11->C_Login(session, CKU_USER, pin.data(), pin.size());
  CK_MECHANISM mechanism = {CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
  CK_ULONG bits = 1024;
  CK_BBOOL yes = CK_TRUE;
  CK_ATTRIBUTE publicTemplate[] = {{CKA_MODULUS_BITS, &bits, sizeof bits}, {CKA_TOKEN, &yes, sizeof yes}};
  CK_ATTRIBUTE privateTemplate[] = {{CKA_TOKEN, &yes, sizeof yes}, {CKA_PRIVATE, &yes, sizeof yes}};
  CK_OBJECT_HANDLE publicKey;
  CK_OBJECT_HANDLE privateKey;
  p11->C_GenerateKeyPair(session, &mechanism, publicTemplate, 2, privateTemplate, 2, &publicKey, &privateKey);
}

void Queue() {
  CK_FUNCTION_LIST_PTR p11 = Module();
  CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
  p11->C_OpenSession(g_app.slot, CKF_SERIAL_SESSION, nullptr, nullptr, &session);
  CK_BYTE random[16];
  p11->C_GenerateRandom(session, random, sizeof random);
}

void WaitForEvent() {
  CK_SLOT_ID slot;
  Module()->C_WaitForSlotEvent(0, &slot, nullptr);
}

std::string OwnFifo() {
  const char* dir = getenv("QV_IPC_DIR");
  char name[32];
  snprintf(name, sizeof name, "/qvipc_%08lX", static_cast<unsigned long>(getpid()));
  return std::string(dir != nullptr ? dir : "/tmp") + name;
}

// Forks and returns in the child; the parent reports on itself once the
// child has gone, and ends.
void ForkAndGoOnInTheChild() {
  const pid_t child = fork();
  if (child < 0) Fail("fork");
  if (child == 0) return;
  int status = 0;
  if (waitpid(child, &status, 0) != child) Fail("waitpid");
  dprintf(STDOUT_FILENO, "child %d\n", WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
  struct stat fifo;
  const bool bFifo = stat(OwnFifo().c_str(), &fifo) == 0 && S_ISFIFO(fifo.st_mode);
  CK_BYTE random[16];
  const CK_RV rv = Module()->C_GenerateRandom(g_app.session, random, sizeof random);
  dprintf(STDOUT_FILENO, "parent %d 0x%lX\n", bFifo ? 1 : 0, static_cast<unsigned long>(rv));
  exit(kOwnStatus);
}

size_t CountEntries(const char* directory) {
  size_t count = 0;
  if (DIR* dir = opendir(directory)) {
    while (const dirent* entry = readdir(dir))
      if (entry->d_name[0] != '.') ++count;
    closedir(dir);
  }
  return count;
}

// The heap in use, where it can be told exactly: the sanitizer's allocator
// counts the bytes the program holds. glibc's counts what its threads keep
// cached for reuse too, so there the figure is left out.
std::string HeapInUse() {
#if defined(__SANITIZE_ADDRESS__)
  return " heap " + std::to_string(__sanitizer_get_current_allocated_bytes());
#else
  return "";
#endif
}

void Cycles(int count) {
  for (int cycle = 1; cycle <= count; ++cycle) {
    Check("C_Initialize", Module()->C_Initialize(nullptr));
    const CK_SESSION_HANDLE session = OpenSession();
    Digest(session);
    Check("C_Finalize", Module()->C_Finalize(nullptr));
    Unload();
    // The descriptor of the directory listing counts in both figures alike.
    dprintf(STDOUT_FILENO, "cycle %d threads %zu descriptors %zu%s\n", cycle, CountEntries("/proc/self/task"),
            CountEntries("/proc/self/fd"), HeapInUse().c_str());
  }
}

// Threads still in a call when the process ends are let go with it.
void OnAThreadOfItsOwn(void (*call)()) { std::thread(call).detach(); }

void RunStep(const std::string& step) {
  if (step == "handler") {
    RegisterHandler();
  } else if (step == "init") {
    Check("C_Initialize", Module()->C_Initialize(nullptr));
  } else if (step == "open") {
    g_app.session = OpenSession();
  } else if (step == "login") {
    Login(g_app.session);
  } else if (step == "digest") {
    Digest(g_app.session);
  } else if (step == "finalize") {
    Check("C_Finalize", Module()->C_Finalize(nullptr));
  } else if (step == "generate") {
    OnAThreadOfItsOwn(Generate);
  } else if (step == "queue") {
    OnAThreadOfItsOwn(Queue);
  } else if (step == "wait") {
    OnAThreadOfItsOwn(WaitForEvent);
  } else if (step.rfind("sleep=", 0) == 0) {
    usleep(static_cast<useconds_t>(std::stoul(step.substr(6))) * 1000);
  } else if (step == "fork") {
    ForkAndGoOnInTheChild();
  } else if (step == "unload") {
    Unload();
  } else if (step.rfind("cycles=", 0) == 0) {
    Cycles(std::stoi(step.substr(7)));
  } else if (step == "exit") {
    exit(kOwnStatus);
  } else if (step == "exit-thread") {
    OnAThreadOfItsOwn([] { exit(kOwnStatus); });
    for (;;) pause();
  } else {
    Fail(("unknown step " + step).c_str());
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    dprintf(STDERR_FILENO, "usage: exiting_application MODULE SLOT PIN STEP...\n");
    return 2;
  }
  g_app.modulePath = argv[1];
  g_app.slot = std::stoul(argv[2], nullptr, 0);
  g_app.pin = argv[3];
  for (int i = 4; i < argc; ++i) RunStep(argv[i]);
  return kOwnStatus;
}
