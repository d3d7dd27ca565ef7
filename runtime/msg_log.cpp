/*
 * Formats tagged, levelled printf-style messages into one-line records and writes them to standard
 * error and/or an appended log file, gated per tag by a configuration that is read on the first
 * write that needs it. VWrite takes the logger's mutex, keeps error lines in a bounded queue while
 * keeping is on, reads the configuration if it is still pending, and checks the tag's threshold.
 * It then stores the tag and level, which VLogString and _DoLog read for the prefix, the mark and
 * the colour. errno is restored after each write, and get_msg_logger hands out one shared
 * instance.
 */
#include "runtime/msg_log.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <utility>

#include "runtime/env_override.h"

using our_test_namespace::CScopedLockThreadMutexHelper;

namespace {

// An unknown or empty word gives 0, which ReadConfigure later replaces with the default level for
// a tag.
uint32_t LevelFromWord(const char* word) {
  if (strcmp(word, "none") == 0) return MSGLOG_LEVEL_NONE;
  if (strcmp(word, "error") == 0) return MSGLOG_LEVEL_ERROR;
  if (strcmp(word, "warning") == 0) return MSGLOG_LEVEL_WARNING;
  if (strcmp(word, "info") == 0) return MSGLOG_LEVEL_INFO;
  return 0;
}

const char* MarkOf(uint32_t level) {
  if (level == MSGLOG_LEVEL_ERROR) return "ERR: >> ";
  if (level == MSGLOG_LEVEL_WARNING) return "WRN: ";
  return "";
}

// Colour around a line on standard error, by level; none for other levels.
const char* ColourOf(uint32_t level) {
  if (level == MSGLOG_LEVEL_ERROR) return "\x1b[1;33;41m";
  if (level == MSGLOG_LEVEL_WARNING) return "\x1b[1;37;44m";
  return nullptr;
}

// Resumes after partial writes and EINTR; any other error or a zero-byte write abandons the rest
// of the line silently.
void WriteWhole(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t written = write(fd, data, size);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    data += written;
    size -= static_cast<size_t>(written);
  }
}

// Appends one line to the log file. The file is opened for each line, never
// through a symbolic link, and written only when it is a regular file: a FIFO
// or device planted at its path neither blocks nor receives the log.
void AppendToLogFile(const char* text, size_t size) {
  const int fd = open(our_test_namespace::LogFilePath().c_str(),
                      O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
  if (fd < 0) return;
  struct stat st;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) WriteWhole(fd, text, size);
  close(fd);
}

}  // namespace

CMsgLog::CMsgLog() = default;

CMsgLog::~CMsgLog() = default;

void CMsgLog::Write(const char* tag, uint32_t level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  VWrite(tag, level, format, args);
  va_end(args);
}

void CMsgLog::VWrite(const char* tag, uint32_t level, const char* format, va_list args) {
  // Saved before locking, so neither the lock, the file calls nor the formatting can change the
  // errno a caller sees.
  const int savedErrno = errno;
  {
    CScopedLockThreadMutexHelper guard(&m_mutex);
    // Keeping runs before the output and configuration checks, so errors are kept even when
    // nothing is written; va_copy is needed because VLogString consumes args afterwards.
    if (m_nKeptLimit != 0 && level >= MSGLOG_LEVEL_ERROR) {
      va_list kept;
      va_copy(kept, args);
      KeepError(tag, format, kept);
      va_end(kept);
    }
    // Short-circuited: the configuration is read only while pending, and a failed read skips this
    // line and is retried on the next call.
    if (CanOutput() && (!NeedReadConfigure() || ReadConfigure()) && CheckTagLevel(tag, level)) {
      SetTagName(tag);
      SetLevel(level);
      VLogString(format, args);
    }
  }
  errno = savedErrno;
}

void CMsgLog::KeepErrors(size_t lines) {
  CScopedLockThreadMutexHelper guard(&m_mutex);
  m_nKeptLimit = lines;
  m_KeptErrors.clear();
}

std::vector<std::string> CMsgLog::TakeKeptErrors() {
  CScopedLockThreadMutexHelper guard(&m_mutex);
  std::vector<std::string> lines(m_KeptErrors.begin(), m_KeptErrors.end());
  m_KeptErrors.clear();
  m_nKeptLimit = 0;
  return lines;
}

void CMsgLog::KeepError(const char* tag, const char* format, va_list args) {
  if (format == nullptr || format[0] == '\0') return;
  // The kept text is capped at the size of one log line.
  char text[sizeof m_szLine];
  vsnprintf(text, sizeof text, format, args);
  std::string line = std::string("[") + (tag != nullptr ? tag : "") + "] " + text;
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  // The limit is nonzero here (checked by VWrite), so a full queue drops its oldest line; with a
  // limit of 2, a third error evicts the first.
  if (m_KeptErrors.size() == m_nKeptLimit) m_KeptErrors.pop_front();
  m_KeptErrors.push_back(std::move(line));
}

void CMsgLog::SetStdStreamsAbsent() {
  CScopedLockThreadMutexHelper guard(&m_mutex);
  m_bStdStreamsAbsent = true;
  m_bLogToStdErr = false;
}

void CMsgLog::SetEnvRoot(const char* szRoot) {
  CScopedLockThreadMutexHelper guard(&m_mutex);
  m_strEnvRoot = szRoot != nullptr ? szRoot : "";
}

bool CMsgLog::ReadConfigure() {
  const std::string path = (m_strEnvRoot.empty() ? std::string(".") : m_strEnvRoot) + "/conf/msglog.cfg";
  // The "e" mode flag opens the file close-on-exec.
  FILE* file = fopen(path.c_str(), "re");
  if (file == nullptr) return false;

  uint32_t defaultLevel = MSGLOG_LEVEL_NONE;
  char* line = nullptr;
  size_t capacity = 0;
  ssize_t length;
  while ((length = getline(&line, &capacity, file)) >= 0) {
    if (length > 0 && line[length - 1] == '\n') line[length - 1] = '\0';
    ApplyConfigureLine(line, &defaultLevel);
  }
  free(line);
  fclose(file);

  // Tags whose value was unrecognised take LOG_DEFAULT_LEVEL; without that key they stay at NONE,
  // which no line reaches.
  for (auto& tagLevel : m_mapTagLevels) {
    if (tagLevel.second == 0) tagLevel.second = defaultLevel;
  }
  m_bNeedReadConfigure = false;
  // Applied after parsing, so LOG_TO_STDOUT in the file cannot undo SetStdStreamsAbsent.
  if (m_bStdStreamsAbsent) m_bLogToStdErr = false;
  return true;
}

// One line of "msglog.cfg". Keywords must make up the whole line after its
// leading blanks; a CR left by a CR LF file is part of the line.
void CMsgLog::ApplyConfigureLine(char* line, uint32_t* pDefaultLevel) {
  msglog_RemoveSpaceChar(line, 1);
  if (line[0] == '\0' || line[0] == '#' || line[0] == ';') return;
  if (strcmp(line, "LOG_TO_FILE") == 0) {
    m_bLogToFile = true;
  } else if (strcmp(line, "LOG_TO_STDOUT") == 0) {
    m_bLogToStdErr = true;
  } else if (strcmp(line, "SHOW_UNDEFINED_TAGNAME") == 0) {
    m_bShowUndefinedTag = true;
  } else if (strcmp(line, "LOG_TO_DBGVIEW") == 0 || strcmp(line, "LOG_FUNCTION_CALL") == 0) {
    // Accepted for compatibility; neither has an effect on Linux.
  } else if (char* equals = strchr(line, '=')) {
    *equals = '\0';
    char* key = line;
    char* value = equals + 1;
    // Both sides are stripped of leading blanks and cut at their first blank: "  APP = warning x"
    // yields key "APP" and value "warning".
    msglog_RemoveSpaceChar(key, 3);
    msglog_RemoveSpaceChar(value, 3);
    const uint32_t level = LevelFromWord(value);
    if (strcmp(key, "LOG_DEFAULT_LEVEL") == 0) {
      // An unknown default value is ignored, leaving the previous default in place.
      if (level != 0) *pDefaultLevel = level;
    } else {
      m_mapTagLevels[key] = level;
    }
  }
}

bool CMsgLog::CheckTagLevel(const char* tag, uint32_t level) {
  const std::string tagName = tag != nullptr ? tag : "";
  const auto found = m_mapTagLevels.find(tagName);
  // A tag absent from the configuration is never written; at most one warning names it.
  if (found == m_mapTagLevels.end()) {
    if (m_bShowUndefinedTag) {
      m_ulLevel = MSGLOG_LEVEL_WARNING;
      _DoLog(("WRN: Undefined tag: [" + tagName + "].").c_str());
    }
    return false;
  }
  // Thresholds compare numerically: with a tag at warning (0x10), error (0x100) passes and info
  // (1) does not.
  return level >= found->second;
}

void CMsgLog::LogString(const char* format, ...) {
  va_list args;
  va_start(args, format);
  VLogString(format, args);
  va_end(args);
}

void CMsgLog::VLogString(const char* format, va_list args) {
  if (format == nullptr || format[0] == '\0') return;
  // Cleared so no text from a longer earlier line survives.
  memset(m_szLine, 0, sizeof m_szLine);

  char timeText[32] = "0000-00-00 00:00:00";
  const time_t now = time(nullptr);
  struct tm local;
  if (localtime_r(&now, &local) == nullptr) {
    // The level is swapped so this notice gets the warning mark and colour, then restored for the
    // real line.
    const uint32_t level = m_ulLevel;
    m_ulLevel = MSGLOG_LEVEL_WARNING;
    _DoLog("MSGLOG:: Can not get time.");
    m_ulLevel = level;
  } else {
    strftime(timeText, sizeof timeText, "%Y-%m-%d %H:%M:%S", &local);
  }

  // The prefix reads "[TAG pid-thread] [time] mark", with the process and thread ids in
  // hexadecimal.
  const int prefixLength =
      snprintf(m_szLine, sizeof m_szLine, "[%s %X-%lX] [%s] %s", m_strTagName.c_str(),
               static_cast<unsigned>(getpid()), static_cast<unsigned long>(pthread_self()),
               timeText, MarkOf(m_ulLevel));
  // When the prefix alone fills the buffer, the message body is dropped and only the truncated
  // prefix is logged.
  if (prefixLength >= 0 && static_cast<size_t>(prefixLength) < sizeof m_szLine - 1) {
    vsnprintf(m_szLine + prefixLength, sizeof m_szLine - prefixLength, format, args);
  }
  _DoLog(m_szLine);
}

void CMsgLog::_DoLog(const char* line) {
  // Room for a whole line, its colours and its newline.
  char out[sizeof m_szLine + 32];
  if (m_bLogToStdErr) {
    const char* colour = ColourOf(m_ulLevel);
    // "%.511s" caps the line at 511 characters, so the colour codes and newline always fit in out.
    const int length = colour != nullptr
                           ? snprintf(out, sizeof out, "%s%.511s\x1b[0m\n", colour, line)
                           : snprintf(out, sizeof out, "%.511s\n", line);
    if (length > 0) WriteWhole(STDERR_FILENO, out, static_cast<size_t>(length));
  }
  if (m_bLogToFile) {
    // The file copy is written without colour codes.
    const int length = snprintf(out, sizeof out, "%.511s\n", line);
    if (length > 0) AppendToLogFile(out, static_cast<size_t>(length));
  }
}

CMsgLog* get_msg_logger() {
  // Made on a log site's first call, which must leave errno alone too.
  static CMsgLog* const logger = [] {
    // The static is initialised once even under concurrent first calls, and the instance is never
    // deleted.
    const int savedErrno = errno;
    CMsgLog* created = new CMsgLog;
    errno = savedErrno;
    return created;
  }();
  return logger;
}

void MsgLogError(const char* tag, const char* format, ...) {
  va_list args;
  va_start(args, format);
  get_msg_logger()->VWrite(tag, MSGLOG_LEVEL_ERROR, format, args);
  va_end(args);
}

void msglog_RemoveSpaceChar(char* text, int flags) {
  if (text == nullptr) return;
  // The memmove includes the terminator; flags 3 does both steps.
  if (flags & 1) {
    const size_t blanks = strspn(text, " \t");
    memmove(text, text + blanks, strlen(text + blanks) + 1);
  }
  if (flags & 2) text[strcspn(text, " \t")] = '\0';
}
