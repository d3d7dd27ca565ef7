#include "runtime/c_boundary.h"

#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "runtime/msg_log.h"
#include "tests/support/ipc_isolation.h"
#include "tests/support/thread_state.h"

namespace {

constexpr const char* kTag = "BOUNDARY";

// The process's logger writes this test's file, for the tag above only.
class CatchAtCBoundaryTest : public qvtest::IsolatedTest {
 protected:
  void SetUp() override {
    mkdir((isolation_.Dir() + "/conf").c_str(), 0700);
    qvtest::WriteFile(isolation_.Dir() + "/conf/msglog.cfg", std::string("LOG_TO_FILE\n") + kTag + "=error\n");
    get_msg_logger()->SetEnvRoot(isolation_.Dir().c_str());
  }
  std::string Log() { return qvtest::ReadFile(isolation_.LogFile()); }
};

size_t Lines(const std::string& text) {
  size_t count = 0;
  for (char c : text) count += c == '\n';
  return count;
}

TEST_F(CatchAtCBoundaryTest, AnExceptionBecomesTheFailureAndOneLogLine) {
  struct Case {
    const char* what;
    void (*thrower)();
    const char* logged;
  };
  const Case cases[] = {
      {"a standard exception", [] { throw std::runtime_error("the card went away"); }, "the card went away"},
      {"anything else", [] { throw 42; }, "(not a standard exception)"},
  };
  for (const Case& c : cases) {
    unlink(isolation_.LogFile().c_str());
    EXPECT_EQ(CatchAtCBoundary(kTag, "TSPEntry", -5, [&] {
                c.thrower();
                return 0;
              }),
              -5)
        << c.what;
    const std::string log = Log();
    EXPECT_EQ(Lines(log), 1u) << c.what << ": " << log;
    EXPECT_NE(log.find("TSPEntry"), std::string::npos) << c.what;
    EXPECT_NE(log.find(c.logged), std::string::npos) << c.what;
  }

  unlink(isolation_.LogFile().c_str());
  EXPECT_EQ(CatchAtCBoundary(kTag, "TSPEntry", -5, [] { return 7; }), 7);
  bool ran = false;
  CatchAtCBoundary(kTag, "TSPVoid", [&] { ran = true; });
  CatchAtCBoundary(kTag, "TSPVoid", [] { throw std::bad_alloc(); });
  EXPECT_TRUE(ran);
  EXPECT_EQ(Lines(Log()), 1u) << "only the throwing call is logged";
}

// A cancelled thread unwinds through the boundary as through any other frame:
// the guard lets the cancellation pass, so the thread ends as cancelled.
// AddressSanitizer does not follow a cancellation's unwinding and would take
// the poison of the frames it leaves behind for overflows at the thread's
// end, so the thread's own frames are left out of it.
TEST_F(CatchAtCBoundaryTest, AThreadCancelledInsideTheBodyStillEnds) {
  struct Shared {
    std::atomic<pid_t> tid{0};
    std::atomic<bool> unwound{false};
  } shared;
  pthread_t thread;
  ASSERT_EQ(pthread_create(
                &thread, nullptr,
                [](void* arg) __attribute__((no_sanitize("address"))) -> void* {
                  auto* s = static_cast<Shared*>(arg);
                  struct Unwound {
                    Shared* s;
                    ~Unwound() { s->unwound = true; }
                  };
                  CatchAtCBoundary(kTag, "TSPWait", -5, [s]() __attribute__((no_sanitize("address"))) {
                    Unwound marker{s};
                    s->tid = qvtest::CurrentThreadId();
                    for (;;) pause();  // a cancellation point
                    return 0;
                  });
                  return nullptr;
                },
                &shared),
            0);
  qvtest::WaitUntil([&] { return shared.tid != 0 && qvtest::IsThreadSleeping(shared.tid); });
  ASSERT_EQ(pthread_cancel(thread), 0);
  void* result = nullptr;
  ASSERT_EQ(pthread_join(thread, &result), 0);
  EXPECT_EQ(result, PTHREAD_CANCELED);
  EXPECT_TRUE(shared.unwound);
  EXPECT_EQ(Log(), "") << "a cancellation is no failure to report";
}

}  // namespace
