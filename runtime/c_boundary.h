// Functions that C code calls (exported symbols, the entries of a function
// table) run their bodies through CatchAtCBoundary, so that no exception
// reaches the caller: a C caller cannot unwind, and an exception crossing into
// it ends the process (a daemon, an application).
#pragma once

#include <cxxabi.h>

#include <exception>
#include <type_traits>
#include <utility>

// One error line under `tag`: an exception escaped `function`; `what` is its
// text, null for an exception not derived from std::exception.
void LogEscapedException(const char* tag, const char* function, const char* what);

// Returns body(). An exception thrown by body is logged once under `tag` and
// `failure` is returned instead. A thread's cancellation, which unwinds as an
// exception (abi::__forced_unwind), is let through: the thread still ends.
// (The cancellation has no C++ object behind it, so its handler binds a null
// reference that it never reads; the sanitizer is told so.)
template <typename Body, typename Result = std::invoke_result_t<Body&>>
__attribute__((no_sanitize("null"))) Result CatchAtCBoundary(const char* tag, const char* function, std::invoke_result_t<Body&> failure, Body&& body) {
  try {
    return body();
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (const std::exception& e) {
    LogEscapedException(tag, function, e.what());
  } catch (...) {
    LogEscapedException(tag, function, nullptr);
  }
  return failure;
}

// The same for a function without a result.
template <typename Body>
void CatchAtCBoundary(const char* tag, const char* function, Body&& body) {
  CatchAtCBoundary(tag, function, false, [&body] {
    body();
    return true;
  });
}
