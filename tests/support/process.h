// Test helper: runs a program with extra environment variables, collects its output lines (standard
// output and standard error together) and waits for lines that contain a text.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "wait.h"

// Spawns a program with its standard output and error on one pipe, which a reader thread splits
// into lines. WaitFor, Lines and Output look at those lines under the mutex, while Wait polls for
// the exit and keeps the status. Call Start once per object, since assigning over a joinable
// reader thread terminates the test. Output can still arrive after Wait returns, because only the
// destructor joins the reader.
extern char** environ;

namespace testsupport {

class Process {
 public:
  Process() = default;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      Wait();
    }
    // The join returns once all write ends of the output pipe are closed, including copies
    // inherited by the program's own children.
    if (reader_.joinable()) reader_.join();
  }

  // Starts `argv[0]` with `argv`; `env` entries (NAME=VALUE) are added to the current environment.
  bool Start(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
             const std::string& stdinText = {}) {
    int out[2], in[2];
    // Close-on-exec keeps the parent's pipe ends out of the child: holding in[1] itself, it would
    // never see the end of its input. The dup2 copies on 0, 1 and 2 do not carry the flag and
    // survive the exec.
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(in, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, out[1], 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    // An empty mask keeps the child from inheriting signals blocked in the calling thread, which
    // could leave a SIGTERM pending.
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
    std::vector<std::string> envs;
    for (char** e = environ; *e != nullptr; ++e) envs.emplace_back(*e);
    for (const auto& e : env) envs.push_back(e);
    // These arrays point into the strings of `argv` and `envs`, so `envs` must be complete before
    // its pointers are taken.
    std::vector<char*> cargv, cenv;
    for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
    cargv.push_back(nullptr);
    for (const auto& e : envs) cenv.push_back(const_cast<char*>(e.c_str()));
    cenv.push_back(nullptr);
    int rc = ::posix_spawn(&pid_, cargv[0], &fa, &attr, cargv.data(), cenv.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    ::close(out[1]);
    ::close(in[0]);
    if (rc != 0) {
      pid_ = -1;
      ::close(out[0]);
      ::close(in[1]);
      return false;
    }
    if (!stdinText.empty()) {
      ssize_t w = ::write(in[1], stdinText.data(), stdinText.size());
      (void)w;
    }
    stdin_ = in[1];
    reader_ = std::thread([this, fd = out[0]] { readLoop(fd); });
    return true;
  }

  // Writes to the program's standard input.
  void Write(const std::string& text) {
    if (stdin_ >= 0) {
      ssize_t w = ::write(stdin_, text.data(), text.size());
      (void)w;
    }
  }
  void CloseStdin() {
    if (stdin_ >= 0) ::close(stdin_);
    stdin_ = -1;
  }

  // The first line (from line index `from` on) that contains `text`, waiting up to `timeout` (scaled).
  std::optional<std::string> WaitFor(const std::string& text, std::chrono::milliseconds timeout,
                                     size_t* index = nullptr, size_t from = 0) {
    std::unique_lock lk(mu_);
    auto deadline = std::chrono::steady_clock::now() + Scaled(timeout);
    size_t i = from;
    for (;;) {
      for (; i < lines_.size(); ++i) {
        if (lines_[i].find(text) != std::string::npos) {
          if (index) *index = i;
          return lines_[i];
        }
      }
      if (eof_ || cv_.wait_until(lk, deadline) == std::cv_status::timeout) {
        for (; i < lines_.size(); ++i) {
          if (lines_[i].find(text) != std::string::npos) {
            if (index) *index = i;
            return lines_[i];
          }
        }
        return std::nullopt;
      }
    }
  }

  std::vector<std::string> Lines() {
    std::lock_guard lk(mu_);
    return lines_;
  }
  std::string Output() {
    std::string s;
    for (const auto& l : Lines()) s += l + "\n";
    return s;
  }

  void Signal(int sig) {
    if (pid_ > 0) ::kill(pid_, sig);
  }
  // Waits for the exit and for the end of its output (every line written before the exit is in
  // Lines() when this returns); returns the exit status, or 128 + signal, or -1 on time-out. A child
  // of the program that keeps the output open holds the return up to `timeout`, not longer.
  int Wait(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    auto deadline = std::chrono::steady_clock::now() + Scaled(timeout);
    if (pid_ > 0) {
      for (;;) {
        int st = 0;
        pid_t r = ::waitpid(pid_, &st, WNOHANG);
        if (r == pid_) {
          pid_ = -1;
          status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
          CloseStdin();
          break;
        }
        if (std::chrono::steady_clock::now() > deadline) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
    std::unique_lock lk(mu_);
    cv_.wait_until(lk, deadline, [this] { return eof_ || !reader_.joinable(); });
    return status_;
  }
  pid_t Pid() const { return pid_; }

 private:
  void readLoop(int fd) {
    std::string buf;
    char chunk[4096];
    for (;;) {
      ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n <= 0) break;
      buf.append(chunk, static_cast<size_t>(n));
      size_t pos;
      // A read may end in mid-line: "ab\ncd" followed by "e\n" yields "ab" and then "cde".
      while ((pos = buf.find('\n')) != std::string::npos) {
        std::lock_guard lk(mu_);
        lines_.push_back(buf.substr(0, pos));
        buf.erase(0, pos + 1);
        cv_.notify_all();
      }
    }
    ::close(fd);
    std::lock_guard lk(mu_);
    // Keeps a last line that had no newline.
    if (!buf.empty()) lines_.push_back(buf);
    eof_ = true;
    cv_.notify_all();
  }

  pid_t pid_ = -1;
  int status_ = -1;
  int stdin_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  bool eof_ = false;
};

}  // namespace testsupport
