// Test helper: an end-of-run check that fails the test binary when a client made during the run was
// never destroyed. Such a client stays reachable (from its own thread, or from its library's list of
// clients), so LeakSanitizer cannot report it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <thread>

#include "wait.h"

namespace testsupport {

class OpenClientsCheck : public ::testing::Environment {
 public:
  OpenClientsCheck(std::string what, std::function<size_t()> count)
      : what_(std::move(what)), count_(std::move(count)) {}

  void TearDown() override {
    // A client released on another thread at the end of a test may take a moment to go.
    auto until = std::chrono::steady_clock::now() + Scaled(std::chrono::seconds(5));
    while (count_() != 0 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(count_(), 0u) << what_ << " made during the run and never destroyed";
  }

 private:
  std::string what_;
  std::function<size_t()> count_;
};

// Registers the check; the returned value only serves to run the registration at start-up.
inline ::testing::Environment* CheckOpenClientsAtEnd(std::string what, std::function<size_t()> count) {
  return ::testing::AddGlobalTestEnvironment(new OpenClientsCheck(std::move(what), std::move(count)));
}

}  // namespace testsupport
