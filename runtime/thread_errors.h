#pragma once

#include <stdexcept>

namespace our_test_namespace {

// Thrown when a mutex is relocked by its holder or unlocked by another thread.
class lock_error : public std::logic_error {
 public:
  lock_error() : std::logic_error("thread lock error") {}
};

// Thrown when the thread library cannot provide a resource (a mutex).
class thread_resource_error : public std::runtime_error {
 public:
  thread_resource_error() : std::runtime_error("thread resource error") {}
};

}  // namespace our_test_namespace
