#pragma once

#include <stdarg.h>
#include <stdint.h>

#include <atomic>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "runtime/thread_mutex.h"

// Levels of a line, and thresholds of a tag in "msglog.cfg". A line is
// written when its level reaches its tag's threshold.
enum : uint32_t {
  MSGLOG_LEVEL_NONE = 0x1000,
  MSGLOG_LEVEL_ERROR = 0x100,
  MSGLOG_LEVEL_WARNING = 0x10,
  MSGLOG_LEVEL_INFO = 1,
};

// The diagnostic logger of one deliverable. What is written is decided per
// tag by "conf/msglog.cfg" under the environment root; nothing is written
// until that file has been read once. Lines go to standard error in colour
// and/or are appended to the log file (QV_LOG_FILE, "/tmp/Tokenvale.log").
class CMsgLog {
 public:
  CMsgLog();
  virtual ~CMsgLog();
  CMsgLog(const CMsgLog&) = delete;
  CMsgLog& operator=(const CMsgLog&) = delete;

  // One log line, the whole log site: under the logger's lock, when output
  // is on, the configuration has been read (it is read now if still pending)
  // and the tag's threshold lets the level through. Leaves errno alone.
  void Write(const char* tag, uint32_t level, const char* format, ...)
      __attribute__((format(printf, 4, 5)));
  void VWrite(const char* tag, uint32_t level, const char* format, va_list args)
      __attribute__((format(printf, 4, 0)));

  bool CanOutput() const { return m_bCanOutput; }
  void SetCanOutput(bool bCanOutput) { m_bCanOutput = bCanOutput; }
  // For a process that has put its standard streams away: nothing more goes
  // to standard error, whatever the configuration says.
  void SetStdStreamsAbsent();
  // From now on, keeps the error lines written by any thread, whatever the
  // configuration and the output switch say: "[TAG] text" each, at most the
  // last `lines` of them. A start that fails says with them which step
  // failed and why.
  void KeepErrors(size_t lines);
  // The lines kept, oldest first; keeping ends.
  std::vector<std::string> TakeKeptErrors();
  // Directory under which "conf/msglog.cfg" is looked for ("." while empty).
  // A configuration already read stays in force.
  void SetEnvRoot(const char* szRoot);

  // The steps of the log site. Write runs them under the logger's lock; a
  // caller of its own must hold that lock or own the instance alone.
  bool NeedReadConfigure() const { return m_bNeedReadConfigure; }
  // False when the file cannot be opened; it is then tried again later.
  bool ReadConfigure();
  bool CheckTagLevel(const char* tag, uint32_t level);
  void SetTagName(const char* tag) { m_strTagName = tag != nullptr ? tag : ""; }
  void SetLevel(uint32_t level) { m_ulLevel = level; }
  void LogString(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void VLogString(const char* format, va_list args) __attribute__((format(printf, 2, 0)));

 private:
  void ApplyConfigureLine(char* line, uint32_t* pDefaultLevel);
  // The output step: one finished line to standard error and/or the file.
  void _DoLog(const char* line);
  void KeepError(const char* tag, const char* format, va_list args) __attribute__((format(printf, 3, 0)));

  uint32_t m_ulLevel = MSGLOG_LEVEL_NONE;
  char m_szLine[512] = {};
  std::string m_strTagName;
  std::map<std::string, uint32_t> m_mapTagLevels;
  std::atomic<bool> m_bCanOutput{true};
  bool m_bNeedReadConfigure = true;
  bool m_bLogToFile = false;
  bool m_bLogToStdErr = false;
  bool m_bShowUndefinedTag = false;
  bool m_bStdStreamsAbsent = false;
  std::string m_strEnvRoot;
  size_t m_nKeptLimit = 0;  // 0: nothing is kept
  std::deque<std::string> m_KeptErrors;
  our_test_namespace::CThreadMutex m_mutex;
};

// The logger of this deliverable, created on first use and never destroyed,
// so that lines written while the process exits still find it.
CMsgLog* get_msg_logger();

// The log site every component uses: one line at level error under the tag.
void MsgLogError(const char* tag, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Edits a text in place: flag 1 strips leading blanks and tabs; flag 2 then
// cuts the text at its first remaining blank or tab.
void msglog_RemoveSpaceChar(char* text, int flags);
