/*
 * Tests CMsgLog, a tagged logger that reads "conf/msglog.cfg" under the root given to SetEnvRoot
 * and writes formatted lines to a file, to standard error or to both. Each test writes a
 * configuration with Configure, points a new logger at the isolated directory, and checks what
 * Write leaves in the log file or in captured standard error. The configuration is read at the
 * first Write that may output, and only once the file exists; NeedReadConfigure reports whether
 * that read is still pending. The cases also cover the line prefix, the 511-character cut, errno
 * preservation, whole lines under concurrent threads and the kept-error buffer.
 */
#include "runtime/msg_log.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/ipc_isolation.h"

namespace {

using qvtest::ReadFile;
using qvtest::WriteFile;

// Sends standard error to a file for the lifetime of the object.
class StdErrCapture {
 public:
  // Keeps a duplicate of descriptor 2 in saved_ so Stop can put the original standard error back;
  // the file is truncated so each capture starts empty.
  explicit StdErrCapture(std::string path) : path_(std::move(path)) {
    saved_ = dup(STDERR_FILENO);
    const int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // Once dup2 has made descriptor 2 refer to the file, the separate descriptor is no longer
    // needed and is closed.
    dup2(fd, STDERR_FILENO);
    close(fd);
  }
  // Restores standard error even when a failed assertion leaves the test before Stop is called.
  ~StdErrCapture() { Stop(); }
  // Restores only once, because saved_ becomes -1; later calls just read the file again. Reading
  // after the restore means every line written during the capture is in the file.
  std::string Stop() {
    if (saved_ >= 0) {
      dup2(saved_, STDERR_FILENO);
      close(saved_);
      saved_ = -1;
    }
    return ReadFile(path_);
  }

 private:
  std::string path_;
  // -1 when no capture is active, after Stop has restored standard error.
  int saved_ = -1;
};

class MsgLogTest : public qvtest::IsolatedTest {
 protected:
  // A logger whose environment root holds "conf/msglog.cfg" with this text.
  void Configure(const std::string& config) {
    // mkdir fails without effect when the directories already exist, so Configure can be called
    // again to replace the text, as the case loops do.
    mkdir(isolation_.Dir().c_str(), 0700);
    mkdir((isolation_.Dir() + "/conf").c_str(), 0700);
    WriteFile(isolation_.Dir() + "/conf/msglog.cfg", config);
  }
  void PointAtRoot(CMsgLog& log) { log.SetEnvRoot(isolation_.Dir().c_str()); }
  std::string LogFileText() { return ReadFile(isolation_.LogFile()); }
};

// The lowest level that the tag lets through, 0 when the tag has none.
uint32_t ThresholdOf(CMsgLog& log, const char* tag) {
  // Probes in rising order, so the first accepted level is the threshold: for "SLOTD=error" the
  // probes 1 and 0x10 fail and 0x100 is returned.
  for (uint32_t level : {1u, 0x10u, 0x100u, 0x1000u}) {
    if (log.CheckTagLevel(tag, level)) return level;
  }
  return 0;
}

TEST_F(MsgLogTest, ConfigurationLinesGiveTagThresholds) {
  // Per the table: error, warning and info give 0x100, 0x10 and 1, and none gives 0x1000. Verbose
  // defers to LOG_DEFAULT_LEVEL wherever that line stands, and without a valid default it gives
  // 0x1000, as does an unknown or capitalised word. A repeated tag takes its last line, lines
  // opening with # or ; are skipped, and LOG_DEFAULT_LEVEL alone configures no tag.
  struct Case {
    const char* config;
    uint32_t threshold;  // of tag SLOTD; 0: not configured
  } cases[] = {
      {"SLOTD=error\n", 0x100},
      {"SLOTD=warning\n", 0x10},
      {"SLOTD=none\n", 0x1000},
      {"  \tSLOTD = info  remark\n", 1},
      {"SLOTD=verbose\nLOG_DEFAULT_LEVEL=warning\n", 0x10},
      {"LOG_DEFAULT_LEVEL=warning\nSLOTD=verbose\n", 0x10},
      {"SLOTD=verbose\n", 0x1000},
      {"LOG_DEFAULT_LEVEL=bogus\nSLOTD=verbose\n", 0x1000},
      {"SLOTD=error\nSLOTD=none\n", 0x1000},
      {"LOG_DEFAULT_LEVEL=info\nSLOTD=error\r\n", 1},  // the CR stays in the value
      {"SLOTD=Error\n", 0x1000},                       // level words are lower case
      {"# SLOTD=error\n; SLOTD=error\n", 0},
      {"IPC=error\nLOG_DEFAULT_LEVEL=error\n", 0},
      {"SLOTD=error", 0x100},  // no final newline
  };
  for (const Case& c : cases) {
    Configure(c.config);
    CMsgLog log;
    PointAtRoot(log);
    ASSERT_TRUE(log.ReadConfigure()) << c.config;
    EXPECT_FALSE(log.NeedReadConfigure());
    EXPECT_EQ(ThresholdOf(log, "SLOTD"), c.threshold) << c.config;
  }
}

// LOG_TO_FILE counts only when the line is exactly that word after any leading blanks. A trailing
// space, a CR from CRLF line ends or a trailing comment makes it some other line, and file output
// then stays off.
TEST_F(MsgLogTest, KeywordsCountOnlyAsWholeLines) {
  struct Case {
    const char* config;
    bool written;
  } cases[] = {
      {"LOG_TO_FILE\nSLOTD=error\n", true},
      {"   LOG_TO_FILE\nSLOTD=error\n", true},
      {"LOG_TO_FILE \nSLOTD=error\n", false},
      {"LOG_TO_FILE\r\nSLOTD=error\r\nLOG_DEFAULT_LEVEL=error\r\n", false},
      {"LOG_TO_FILE # on\nSLOTD=error\n", false},
      {"LOG_TO_FILE\n", false},  // no tag is configured
      {"LOG_TO_DBGVIEW\nLOG_FUNCTION_CALL\nLOG_TO_FILE\nSLOTD=error\n", true},
  };
  for (const Case& c : cases) {
    // The log file is removed first so an empty result means this case wrote nothing, rather than
    // reflecting an earlier case.
    unlink(isolation_.LogFile().c_str());
    Configure(c.config);
    CMsgLog log;
    PointAtRoot(log);
    log.Write("SLOTD", MSGLOG_LEVEL_ERROR, "line");
    EXPECT_EQ(!LogFileText().empty(), c.written) << c.config;
  }
}

TEST_F(MsgLogTest, NothingIsWrittenUntilTheConfigurationExists) {
  CMsgLog log;
  PointAtRoot(log);
  log.Write("SLOTD", MSGLOG_LEVEL_ERROR, "before");
  // With no configuration file yet, the read stays pending and the next Write tries again.
  EXPECT_TRUE(log.NeedReadConfigure());

  Configure("LOG_TO_FILE\nSLOTD=error\n");
  log.Write("SLOTD", MSGLOG_LEVEL_ERROR, "after");
  EXPECT_FALSE(log.NeedReadConfigure());
  const std::string text = LogFileText();
  EXPECT_EQ(text.find("before"), std::string::npos);
  EXPECT_NE(text.find("after"), std::string::npos);

  // Once read, the configuration is fixed.
  Configure("LOG_TO_FILE\nSLOTD=none\n");
  log.Write("SLOTD", MSGLOG_LEVEL_ERROR, "later");
  // "later" is still written although SLOTD is now at none, because the file is not read a second
  // time.
  EXPECT_NE(LogFileText().find("later"), std::string::npos);
}

TEST_F(MsgLogTest, SwitchedOffOutputNeitherWritesNorReadsTheConfiguration) {
  Configure("LOG_TO_FILE\nSLOTD=error\n");
  CMsgLog log;
  PointAtRoot(log);
  log.SetCanOutput(false);
  log.Write("SLOTD", MSGLOG_LEVEL_ERROR, "quiet");
  // With output switched off, Write returns before reading the configuration, so the read is still
  // pending even though the file exists.
  EXPECT_TRUE(log.NeedReadConfigure());
  EXPECT_EQ(LogFileText(), "");
}

TEST_F(MsgLogTest, LineHasPrefixMarkAndIsCutAt511Characters) {
  Configure("LOG_TO_FILE\nSLOTD=error\nIPC=info\n");
  CMsgLog log;
  PointAtRoot(log);
  log.Write("SLOTD", MSGLOG_LEVEL_ERROR, "code %d, %s", 7, "failed");
  log.Write("IPC", MSGLOG_LEVEL_WARNING, "warned");
  log.Write("IPC", MSGLOG_LEVEL_INFO, "told");
  // The 2000 characters are cut so the whole line, prefix included, is 511 characters long without
  // its line end.
  log.Write("SLOTD", MSGLOG_LEVEL_ERROR, "%s", std::string(2000, 'x').c_str());
  log.Write("SLOTD", MSGLOG_LEVEL_ERROR, "%s", "");  // an empty message still has its prefix

  std::istringstream lines(LogFileText());
  std::vector<std::string> got;
  for (std::string line; std::getline(lines, line);) got.push_back(line);
  ASSERT_EQ(got.size(), 5u);

  // The prefix holds the tag, then the process id and thread id in upper-case hex joined by a
  // dash, then the bracketed date and time; error lines then add "ERR: >> ", warnings "WRN: ", and
  // info lines nothing.
  std::ostringstream id;
  id << std::uppercase << std::hex << getpid() << "-" << static_cast<unsigned long>(pthread_self());
  const std::string prefix = R"(\[(SLOTD|IPC) )" + id.str() + R"(\] \[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] )";
  EXPECT_TRUE(std::regex_match(got[0], std::regex(prefix + "ERR: >> code 7, failed"))) << got[0];
  EXPECT_TRUE(std::regex_match(got[1], std::regex(prefix + "WRN: warned"))) << got[1];
  EXPECT_TRUE(std::regex_match(got[2], std::regex(prefix + "told"))) << got[2];
  EXPECT_EQ(got[3].size(), 511u);
  EXPECT_TRUE(std::regex_match(got[3], std::regex(prefix + "ERR: >> x+")));
  EXPECT_TRUE(std::regex_match(got[4], std::regex(prefix + "ERR: >> "))) << got[4];
}

TEST_F(MsgLogTest, EmptyFormatWritesNothing) {
  Configure("LOG_TO_FILE\nSLOTD=error\n");
  CMsgLog log;
  PointAtRoot(log);
  log.Write("SLOTD", MSGLOG_LEVEL_ERROR, "%s", "x");
  const std::string before = LogFileText();
  // Neither a null string to LogString nor a null format to Write adds anything; the earlier line
  // shows the file was reachable.
  log.LogString(nullptr);
  log.Write("SLOTD", MSGLOG_LEVEL_ERROR, nullptr);
  EXPECT_EQ(LogFileText(), before);
}

TEST_F(MsgLogTest, StandardErrorGetsLinesInColour) {
  // LOG_TO_STDOUT sends lines to standard error, which the capture redirects; with
  // SHOW_UNDEFINED_TAGNAME a Write under an unconfigured tag gives a warning naming the tag
  // instead of its text.
  Configure("LOG_TO_STDOUT\nSLOTD=error\nSHOW_UNDEFINED_TAGNAME\n");
  CMsgLog log;
  PointAtRoot(log);
  StdErrCapture capture(isolation_.Dir() + "/stderr");
  log.Write("SLOTD", MSGLOG_LEVEL_ERROR, "red");
  log.Write("NOPE", MSGLOG_LEVEL_ERROR, "unseen");
  const std::string text = capture.Stop();

  // Each line is wrapped in a colour escape sequence and closed with the reset sequence before its
  // newline; the error and the warning get different colours.
  EXPECT_TRUE(std::regex_match(text, std::regex("\x1b\\[1;33;41m\\[SLOTD [^\n]*\\] ERR: >> red\x1b\\[0m\n"
                                                "\x1b\\[1;37;44mWRN: Undefined tag: \\[NOPE\\]\\.\x1b\\[0m\n")))
      << text;
  // Without LOG_TO_FILE nothing reaches the log file.
  EXPECT_EQ(LogFileText(), "");
}

TEST_F(MsgLogTest, StandardErrorStaysQuietOnceTheStreamsAreGone) {
  Configure("LOG_TO_STDOUT\nLOG_TO_FILE\nSLOTD=error\n");
  // Covers SetStdStreamsAbsent both before the configuration is read and after a first Write has
  // read it.
  for (bool readFirst : {false, true}) {
    CMsgLog log;
    PointAtRoot(log);
    if (readFirst) log.Write("SLOTD", MSGLOG_LEVEL_ERROR, "seen");
    StdErrCapture capture(isolation_.Dir() + "/stderr");
    log.SetStdStreamsAbsent();
    log.Write("SLOTD", MSGLOG_LEVEL_ERROR, "file only");
    EXPECT_EQ(capture.Stop(), "");
  }
  // File output still gets the line in both rounds.
  EXPECT_NE(LogFileText().find("file only"), std::string::npos);
}

TEST_F(MsgLogTest, LogSiteLeavesErrnoAlone) {
  CMsgLog log;
  PointAtRoot(log);
  // Write must hand errno back as it found it: with no configuration, when the log file cannot be
  // opened, and through MsgLogError.
  errno = EACCES;
  log.Write("SLOTD", MSGLOG_LEVEL_ERROR, "no configuration yet");
  EXPECT_EQ(errno, EACCES);

  Configure("LOG_TO_FILE\nSLOTD=error\n");
  // The log file cannot be created: its directory is missing.
  setenv("QV_LOG_FILE", (isolation_.Dir() + "/missing/Tokenvale.log").c_str(), 1);
  // With QV_LOG_FILE pointing into a missing directory the open fails, and errno must survive that
  // failure too.
  errno = ERANGE;
  log.Write("SLOTD", MSGLOG_LEVEL_ERROR, "written nowhere");
  EXPECT_EQ(errno, ERANGE);

  // Set back so that the process-wide logger behind MsgLogError has a writable file.
  setenv("QV_LOG_FILE", isolation_.LogFile().c_str(), 1);
  errno = EINTR;
  MsgLogError("SLOTD", "through the process's logger");
  EXPECT_EQ(errno, EINTR);
}

// Whatever is planted at the log file's path, the logger neither follows it,
// nor blocks on it, nor writes into it.
TEST_F(MsgLogTest, OnlyARegularLogFileIsWritten) {
  Configure("LOG_TO_FILE\nSLOTD=error\n");
  const std::string target = isolation_.Dir() + "/target";
  WriteFile(target, "");
  // The log path is a symlink to an empty file; the target staying empty shows the link is not
  // followed.
  ASSERT_EQ(symlink(target.c_str(), isolation_.LogFile().c_str()), 0);
  CMsgLog log;
  PointAtRoot(log);
  log.Write("SLOTD", MSGLOG_LEVEL_ERROR, "through a link");
  EXPECT_EQ(ReadFile(target), "");

  unlink(isolation_.LogFile().c_str());
  ASSERT_EQ(mkfifo(isolation_.LogFile().c_str(), 0600), 0);
  // With no reader, an ordinary open of the fifo for writing would block; this Write returning
  // shows it does not.
  log.Write("SLOTD", MSGLOG_LEVEL_ERROR, "into a fifo nobody reads");
  const int reader = open(isolation_.LogFile().c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  // With a reader present, an open for writing would succeed, so only a check of the file type
  // keeps this line out.
  log.Write("SLOTD", MSGLOG_LEVEL_ERROR, "into a fifo somebody reads");
  char byte;
  EXPECT_EQ(read(reader, &byte, 1), 0);  // nothing arrived, and no writer is left
  close(reader);
}

TEST_F(MsgLogTest, LinesOfConcurrentThreadsStayWhole) {
  Configure("LOG_TO_FILE\nSLOTD=error\n");
  CMsgLog log;
  PointAtRoot(log);
  std::vector<std::thread> threads;
  // 4 threads of 200 lines give 800; any interleaving inside a line would fail the regex or change
  // the count.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&log, t] {
      for (int i = 0; i < 200; ++i) log.Write("SLOTD", MSGLOG_LEVEL_ERROR, "thread %d line %d end", t, i);
    });
  }
  for (auto& thread : threads) thread.join();

  std::istringstream lines(LogFileText());
  int count = 0;
  const std::regex whole(R"(\[SLOTD [0-9A-F]+-[0-9A-F]+\] \[[-0-9: ]+\] ERR: >> thread \d line \d+ end)");
  for (std::string line; std::getline(lines, line); ++count) {
    ASSERT_TRUE(std::regex_match(line, whole)) << line;
  }
  EXPECT_EQ(count, 800);
}

// Error lines are kept whatever the configuration and the output switch say
// (a tag logged nowhere, output off, a tag at none): the last ones, each
// without its line end and its text cut at 511 characters. Below error
// level nothing is kept, and once taken, nothing more.
TEST_F(MsgLogTest, KeptErrorsAreTheLastErrorLinesWhateverIsLogged) {
  Configure("LOG_TO_FILE\nSLOTD=error\nIPC=none\n");
  CMsgLog log;
  PointAtRoot(log);
  log.Write("SLOTD", MSGLOG_LEVEL_ERROR, "before keeping");
  log.KeepErrors(3);
  log.Write("SLOTD", MSGLOG_LEVEL_ERROR, "dropped as the oldest");
  log.Write("SLOTD", MSGLOG_LEVEL_WARNING, "a warning");
  // The trailing newline is stripped from the kept text, giving "[IPC] code 7", while IPC=none
  // keeps the line out of the file.
  log.Write("IPC", MSGLOG_LEVEL_ERROR, "code %d\n", 7);
  log.SetCanOutput(false);
  log.Write("UNKNOWN", MSGLOG_LEVEL_ERROR, "%s", std::string(2000, 'x').c_str());
  // The fourth error since KeepErrors(3); with room for three, "dropped as the oldest" is pushed
  // out.
  log.Write(nullptr, MSGLOG_LEVEL_ERROR, "no tag");
  log.SetCanOutput(true);
  // Each kept entry is the tag in brackets, a space and the message; a null tag gives empty
  // brackets.
  const std::vector<std::string> expected = {"[IPC] code 7", "[UNKNOWN] " + std::string(511, 'x'), "[] no tag"};
  EXPECT_EQ(log.TakeKeptErrors(), expected);
  // After TakeKeptErrors nothing more is kept, so this line goes only to the file.
  log.Write("SLOTD", MSGLOG_LEVEL_ERROR, "after taking");
  EXPECT_EQ(log.TakeKeptErrors(), std::vector<std::string>{});

  // What the log itself got is as configured.
  const std::string text = LogFileText();
  for (const char* line : {"before keeping", "dropped as the oldest", "after taking"})
    EXPECT_NE(text.find(line), std::string::npos) << line;
  // These are absent from the file: the warning is below SLOTD's threshold, IPC is at none, and
  // "no tag" was written with output off.
  for (const char* line : {"a warning", "code 7", "no tag"}) EXPECT_EQ(text.find(line), std::string::npos) << line;
}

TEST(MsgLogRemoveSpaceChar, StripsAndCuts) {
  struct Case {
    const char* text;
    int flags;
    const char* result;
  } cases[] = {
      {" \t key value", 1, "key value"},
      {" \t key value", 3, "key"},
      {"key\tvalue", 3, "key"},
      {"  ", 3, ""},
      {"key ", 0, "key "},
  };
  for (const Case& c : cases) {
    std::string text = c.text;
    // Works in place: flag 1 strips leading spaces and tabs, 3 also cuts the text at the first
    // blank after the word, and 0 leaves it as it is.
    msglog_RemoveSpaceChar(text.data(), c.flags);
    EXPECT_STREQ(text.c_str(), c.result) << '"' << c.text << "\" " << c.flags;
  }
}

}  // namespace
