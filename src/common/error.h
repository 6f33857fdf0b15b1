// Error values: a text and an optional cause. Operations return an Error next to their result;
// an empty Error means success.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/core.h>

namespace common {

class [[nodiscard]] Error {
 public:
  Error() = default;

  static Error New(std::string text) { return Error(std::move(text), Error()); }
  // An error caused by another: `text` already holds the cause's text; the cause stays attached.
  static Error Wrap(std::string text, Error cause) { return Error(std::move(text), std::move(cause)); }

  explicit operator bool() const { return p_ != nullptr; }
  bool Ok() const { return p_ == nullptr; }

  // The error's full text; empty for no error.
  const std::string& Text() const;
  // The attached cause, or an empty Error.
  Error Cause() const { return p_ ? Error(p_->cause) : Error(); }
  // Walks the cause chain (this error first) and returns the first whose text equals `text`.
  bool Is(std::string_view text) const;

  // Identity comparison, for sentinel errors.
  bool operator==(const Error& o) const { return p_ == o.p_; }

 private:
  struct Impl {
    std::string text;
    std::shared_ptr<const Impl> cause;
  };
  explicit Error(std::shared_ptr<const Impl> p) : p_(std::move(p)) {}
  Error(std::string text, Error cause) : p_(std::make_shared<const Impl>(Impl{std::move(text), std::move(cause.p_)})) {}
  std::shared_ptr<const Impl> p_;
};

// The cause attached to an error that its origin has already logged and counted (the points the
// store-and-forward buffer drops): whoever gets it back does not log it once more.
const Error& AlreadyReported();
bool IsAlreadyReported(const Error& e);

// Errorf("设备id为空"), Errorf("grpc.Dial error: {}", e.Text()).
template <typename... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error::New(fmt::format(f, std::forward<Args>(args)...));
}

// Wrapf(cause, "grpc.Dial error: {}") formats with the cause's text as the last argument.
template <typename... Args>
Error Wrapf(Error cause, fmt::format_string<Args..., const std::string&> f, Args&&... args) {
  std::string text = fmt::format(f, std::forward<Args>(args)..., cause.Text());
  return Error::Wrap(std::move(text), std::move(cause));
}

// A value next to an error.
template <typename T>
struct [[nodiscard]] Result {
  T value{};
  Error err;
  explicit operator bool() const { return !err; }
};

}  // namespace common

template <>
struct fmt::formatter<common::Error> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const common::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e ? std::string_view(e.Text()) : std::string_view("<nil>"), ctx);
  }
};
