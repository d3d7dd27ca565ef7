// The module at its application's end, in real applications
// (exiting_application, which loads qvp11v211.so with dlopen) against the
// real daemon and a virtual token: clean-up calls from exit handlers
// registered before and after C_Initialize, exit() while other threads wait
// in calls for a card that holds, a forked child that exits, and the module
// unloaded and loaded again. Each application must end with its own status
// and no sanitizer report, every answer of a clean-up call must be one its
// function gives, and no application leaves a FIFO behind.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "daemon_protocol/ipc_names.h"
#include "p11/api/tests/module_fixture.h"
#include "p11/token/tests/scripted_token_daemon.h"
#include "tests/support/card_faults.h"
#include "tests/support/child_process.h"
#include "tests/support/pkcs11_code_table.h"
#include "tests/support/printed_seed.h"
#include "tests/support/temp_dir.h"

extern char** environ;

namespace {

constexpr int kOwnStatus = 3;  // how exiting_application ends
constexpr const char* kToken = "first";  // ModuleTest's token

struct Ending {
  int status = -1;  // the exit status, 128 + a signal, or -1 past the deadline
  std::string output;  // standard output and error
};

// One handler's line: each clean-up call and its answer.
struct HandlerAnswers {
  int handler = 0;
  std::map<std::string, CK_RV> answers;
};

std::vector<HandlerAnswers> HandlerLines(const std::string& output) {
  std::vector<HandlerAnswers> lines;
  std::istringstream in(output);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string word;
    HandlerAnswers answers;
    if (!(words >> word) || word != "handler" || !(words >> answers.handler)) continue;
    std::string function;
    std::string code;
    while (words >> function >> code) answers.answers[function] = std::stoul(code, nullptr, 16);
    lines.push_back(answers);
  }
  return lines;
}

std::string Joined(const std::vector<std::string>& steps) {
  std::string text;
  for (const std::string& step : steps) text += (text.empty() ? "" : " ") + step;
  return text;
}

class ModuleAtExit : public ModuleTest {
 protected:
  void SetUp() override { ASSERT_TRUE(StartWithInitialisedToken("exits")) << stack_.Daemon().Output(); }
  void TearDown() override {
    qvtest::ClearCardFaults(Tokens(), kToken);
    ModuleTest::TearDown();
  }

  vtoken::TokenDirectory Tokens() { return vtoken::TokenDirectory(stack_.TokenDir()); }

  // Runs exiting_application with these steps on the first slot, as the
  // user, until it ends or the deadline passes (then it is killed). With
  // bLeaksAtExit the sanitizer's leak check is off: threads that the exit
  // ends in the middle of a call hold OpenSSL's state of their thread,
  // which nobody frees while they live.
  Ending Run(const std::vector<std::string>& steps, bool bLeaksAtExit = false) {
    std::vector<std::string> arguments = {EXITING_APPLICATION, MODULE_PATH, std::to_string(kSlot0),
                                          qvtest::TokenStack::kDefaultUserPin};
    arguments.insert(arguments.end(), steps.begin(), steps.end());
    std::vector<char*> argv;
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    const std::string outputFile = dir_.File("output");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    std::vector<std::string> variables;
    for (char** variable = environ; *variable != nullptr; ++variable)
      if (!bLeaksAtExit || std::string(*variable).rfind("ASAN_OPTIONS=", 0) != 0) variables.push_back(*variable);
    if (bLeaksAtExit) variables.push_back("ASAN_OPTIONS=detect_leaks=0");
    std::vector<char*> envp;
    for (std::string& variable : variables) envp.push_back(variable.data());
    envp.push_back(nullptr);
    pid_t pid = -1;
    Ending ending;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
      ending.output = "cannot start exiting_application";
      return ending;
    }
    const auto deadline = std::chrono::steady_clock::now() + qvtest::kWorkDeadline;
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        status = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (status != -1) ending.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::ifstream in(outputFile);
    ending.output.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return ending;
  }

  // The FIFOs of client processes in the IPC directory.
  std::vector<std::string> ClientFifos() const {
    std::vector<std::string> fifos;
    if (DIR* dir = opendir(isolation_.Dir().c_str())) {
      while (const dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name.rfind(IPC_NAME_PREFIX, 0) == 0 && name != IpcServerFifoName(IPC_SERVER_NAME)) fifos.push_back(name);
      }
      closedir(dir);
    }
    return fifos;
  }

  // What every ending must show: the application's own status, no sanitizer
  // report, an answer its function gives for every clean-up call, and no
  // FIFO of the application left.
  void ExpectOwnEnding(const Ending& ending, size_t handlers) {
    EXPECT_EQ(ending.status, kOwnStatus) << ending.output;
    for (const char* fault : {"runtime error", "Sanitizer", "double free"})
      EXPECT_EQ(ending.output.find(fault), std::string::npos) << ending.output;
    const std::vector<HandlerAnswers> lines = HandlerLines(ending.output);
    EXPECT_EQ(lines.size(), handlers) << ending.output;
    for (const HandlerAnswers& line : lines)
      for (const auto& [function, rv] : line.answers)
        EXPECT_TRUE(qvtest::IsCodeOfFunction(function, rv))
            << "handler " << line.handler << ": " << function << " answered 0x" << std::hex << rv;
    EXPECT_TRUE(ClientFifos().empty()) << "left behind: " << Joined(ClientFifos());
  }

  qvtest::TempDir dir_;
};

// The steps of a random application that ends with clean-up calls from its
// exit handlers, registered anywhere among its calls (before its first
// C_Initialize too), made once or after a C_Finalize and a second
// C_Initialize, ending by returning from main, exit() or exit() on another
// thread.
struct CleanUpScript {
  std::vector<std::string> steps;
  size_t handlers = 0;
  // The handler that runs first (the last registered) runs while the library
  // is initialised, and was registered after the application's first
  // C_Initialize: its calls find the module as the application left it.
  bool bFirstFindsTheModule = false;
};

CleanUpScript RandomCleanUpScript(std::mt19937& random) {
  CleanUpScript script;
  bool bInitialised = false;
  bool bInitialisedOnce = false;
  bool bLastHandlerAfterInit = false;
  const auto maybeHandler = [&] {
    if (script.handlers < 4 && random() % 5 < 2) {
      script.steps.push_back("handler");
      ++script.handlers;
      bLastHandlerAfterInit = bInitialisedOnce;
    }
  };
  const auto add = [&](const char* step) {
    script.steps.push_back(step);
    maybeHandler();
  };
  maybeHandler();
  add("init");
  bInitialised = bInitialisedOnce = true;
  add("open");
  if (random() % 2 == 0) add("login");
  if (random() % 2 == 0) add("digest");
  if (random() % 3 == 0) {
    add("finalize");
    bInitialised = false;
    if (random() % 2 == 0) {
      add("init");
      bInitialised = true;
      add("open");
    }
  }
  if (script.handlers == 0) {
    script.steps.push_back("handler");
    script.handlers = 1;
    bLastHandlerAfterInit = true;
  }
  const char* const endings[] = {nullptr, "exit", "exit-thread"};
  if (const char* ending = endings[random() % 3]) script.steps.push_back(ending);
  script.bFirstFindsTheModule = bInitialised && bLastHandlerAfterInit;
  return script;
}

// An application whose exit handler, registered before its first
// C_Initialize, closes its sessions and finalises (OpenSSL's PKCS#11 engine
// after a key it could not load): the module took itself down at exit before
// the handler ran, and answers it as not initialised. Then random
// applications of the same kind, each held to the same ending; the first
// handler to run of one registered after C_Initialize finds the module
// working.
TEST_F(ModuleAtExit, CleanUpCallsFromExitHandlersMeetNoFreedMemoryInAnyOrder) {
  const Ending engine = Run({"handler", "init", "open", "login"});
  ExpectOwnEnding(engine, 1);
  for (const HandlerAnswers& line : HandlerLines(engine.output))
    for (const auto& [function, rv] : line.answers)
      EXPECT_EQ(rv, CKR_CRYPTOKI_NOT_INITIALIZED) << function << "\n" << engine.output;

  const Ending afterInit = Run({"init", "open", "login", "handler"});
  ExpectOwnEnding(afterInit, 1);
  const std::vector<HandlerAnswers> lines = HandlerLines(afterInit.output);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].answers.at("C_Logout"), CKR_OK) << afterInit.output;
  EXPECT_EQ(lines[0].answers.at("C_CloseSession"), CKR_OK) << afterInit.output;
  EXPECT_EQ(lines[0].answers.at("C_Finalize"), CKR_OK) << afterInit.output;

  std::mt19937 random(qvtest::PrintedSeed("QV_EXIT_SEED"));
  for (int run = 0; run < 10; ++run) {
    const CleanUpScript script = RandomCleanUpScript(random);
    SCOPED_TRACE("run " + std::to_string(run) + ": " + Joined(script.steps));
    const Ending ending = Run(script.steps);
    ExpectOwnEnding(ending, script.handlers);
    const std::vector<HandlerAnswers> handlers = HandlerLines(ending.output);
    if (script.bFirstFindsTheModule && !handlers.empty()) {
      EXPECT_EQ(handlers.front().handler, static_cast<int>(script.handlers)) << "the last registered runs first";
      EXPECT_EQ(handlers.front().answers.at("C_GetSlotList"), CKR_OK) << ending.output;
      EXPECT_EQ(handlers.front().answers.at("C_Finalize"), CKR_OK) << ending.output;
    }
  }
}

// exit() while other threads are in calls: a key-pair generation whose card
// holds it (until the test lets go), a call queued behind it for the slot, a
// blocking wait for a slot event, at a random moment of each; from the main
// thread or another one, with a clean-up handler or none. The process ends
// with its own status while the card still holds: nothing the exit does
// waits for the call the card holds, and no call still running meets what
// the exit took away.
TEST_F(ModuleAtExit, ExitWhileCallsWaitForAHeldCardEndsTheProcessWithoutThem) {
  std::mt19937 random(qvtest::PrintedSeed("QV_EXIT_SEED"));
  for (int run = 0; run < 8; ++run) {
    std::vector<std::string> steps;
    const bool bHandler = random() % 2 == 0;
    if (bHandler) steps.push_back("handler");
    steps.insert(steps.end(), {"init", "open", "generate", "queue", "wait"});
    steps.push_back("sleep=" + std::to_string(random() % 1500));
    steps.push_back(random() % 2 == 0 ? "exit" : "exit-thread");
    SCOPED_TRACE("run " + std::to_string(run) + ": " + Joined(steps));
    qvtest::ArmCardFault(Tokens(), kToken, "busy:hold@46#1");
    const Ending ending = Run(steps, true);
    ExpectOwnEnding(ending, bHandler ? 1 : 0);
    qvtest::ClearCardFaults(Tokens(), kToken);
  }
}

// The module loaded, used, finalised and unloaded again and again: from the
// second cycle on, the process holds as many threads and descriptors and as
// much heap after each cycle as after the one before. And a module unloaded
// while initialised stays mapped, its threads running, until the exit takes
// it down; an exit handler that loads it again finds it as it was.
TEST_F(ModuleAtExit, LoadingAndUnloadingTheModuleGrowsNothing) {
  const Ending cycles = Run({"cycles=20"});
  ExpectOwnEnding(cycles, 0);
  std::vector<std::string> figures;
  std::istringstream in(cycles.output);
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("cycle ", 0) == 0) figures.push_back(line.substr(line.find(' ', 6) + 1));
  ASSERT_EQ(figures.size(), 20u) << cycles.output;
  for (size_t i = 2; i < figures.size(); ++i) EXPECT_EQ(figures[i], figures[1]) << cycles.output;

  const Ending unloaded = Run({"init", "open", "login", "unload", "handler"});
  ExpectOwnEnding(unloaded, 1);
  const std::vector<HandlerAnswers> lines = HandlerLines(unloaded.output);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].answers.at("C_Logout"), CKR_OK) << unloaded.output;
  EXPECT_EQ(lines[0].answers.at("C_Finalize"), CKR_OK) << unloaded.output;
}

// A forked child that ends with exit(), with its parent's module initialised
// and logged in: whatever the child did (nothing, clean-up calls that find
// its module uninitialised, a life of its own with the module), its parent's
// FIFO stays and its session works; the child's own FIFO goes.
TEST_F(ModuleAtExit, AForkedChildsExitLeavesItsParentAlone) {
  const std::vector<std::vector<std::string>> children = {
      {"exit"},
      {"handler", "exit"},
      {"init", "open", "exit"},
      {"init", "open", "handler", "exit-thread"},
  };
  for (const std::vector<std::string>& child : children) {
    std::vector<std::string> steps = {"init", "open", "login", "fork"};
    steps.insert(steps.end(), child.begin(), child.end());
    SCOPED_TRACE(Joined(steps));
    const Ending ending = Run(steps);
    const size_t handlers = std::count(child.begin(), child.end(), "handler");
    ExpectOwnEnding(ending, handlers);
    EXPECT_NE(ending.output.find("child 3\n"), std::string::npos) << ending.output;
    EXPECT_NE(ending.output.find("parent 1 0x0\n"), std::string::npos) << ending.output;
  }
}

// The same child in the test process, over a daemon the test plays and whose
// requests it records: the child's exit, with its own clean-up calls from an
// exit handler or without, sends the daemon nothing, and the parent's FIFO
// and session stay.
TEST(ModuleAtExitOfAChild, AForkedChildsExitSendsTheDaemonNothing) {
  qvtest::IpcIsolation isolation;
  qvtest::TempDir root;
  const std::string pin = "1234";
  std::unique_ptr<ScriptedTokenDaemon> daemon = ScriptedTokenDaemon::ForModule(root.Path(), pin, "87654321");
  ASSERT_NE(daemon, nullptr);
  ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
  CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
  ASSERT_EQ(C_OpenSession(ScriptedTokenDaemon::kSlotId, CKF_SERIAL_SESSION, nullptr, nullptr, &session), CKR_OK);
  std::vector<CK_UTF8CHAR> pinBytes(pin.begin(), pin.end());
  ASSERT_EQ(C_Login(session, CKU_USER, pinBytes.data(), pinBytes.size()), CKR_OK);
  static CK_SESSION_HANDLE s_session;
  s_session = session;
  for (const bool bCleanUp : {false, true}) {
    SCOPED_TRACE(bCleanUp ? "clean-up calls from an exit handler" : "no clean-up");
    daemon->ForgetRequests();
    qvtest::ChildProcess child([bCleanUp] {
      if (bCleanUp)
        atexit([] {
          CK_ULONG count = 0;
          C_GetSlotList(CK_TRUE, nullptr, &count);
          C_Logout(s_session);
          C_CloseSession(s_session);
          C_CloseAllSessions(ScriptedTokenDaemon::kSlotId);
          C_Finalize(nullptr);
        });
      exit(kOwnStatus);
      return 0;
    });
    EXPECT_EQ(child.Wait(), kOwnStatus);
    EXPECT_TRUE(daemon->Requests().empty()) << daemon->Requests().size() << " requests";
    const std::string fifo = isolation.Dir() + "/" + IpcClientFifoName(static_cast<uint32_t>(getpid()));
    EXPECT_EQ(access(fifo.c_str(), F_OK), 0) << fifo;
    CK_SESSION_INFO info;
    ASSERT_EQ(C_GetSessionInfo(session, &info), CKR_OK);
    EXPECT_EQ(info.state, CKS_RO_USER_FUNCTIONS);
  }
  EXPECT_EQ(C_Finalize(nullptr), CKR_OK);
}

}  // namespace
