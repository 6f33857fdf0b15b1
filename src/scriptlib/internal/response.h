// ResponseError: the script library's error record (code, message, status, cause, field, data).
#pragma once
#ifndef WSDRIVER_SCRIPTLIB_INTERNAL
#error "scriptlib/internal/ headers belong to the scriptlib library and its tests"
#endif

#include <cstdint>
#include <string>
#include <utility>

#include <fmt/core.h>

#include "common/error.h"
#include "common/value.h"

namespace scriptlib {

// Error codes of the script library.
inline constexpr int64_t kCodeSetState = 100040001;
inline constexpr int64_t kCodeRunPackage = 100040002;
inline constexpr int64_t kCodeNotObject = 100040007;
inline constexpr int64_t kCodeNoBuffer = 100040008;
inline constexpr int64_t kCodeNotArrayBuffer = 100040009;
inline constexpr int64_t kCodeOutOfRange = 100040010;

struct ResponseError {
  int64_t Code = 0;
  std::string Message;
  int StatusCode = 400;
  common::Error ERR;
  std::string Field;
  common::Value Data;

  // The text of ERR when set, else Message.
  const std::string& text() const { return ERR ? ERR.Text() : Message; }
  // As an error value (its text is text()); the empty error when Code is 0.
  common::Error AsError() const;
  explicit operator bool() const { return Code != 0; }
};

ResponseError NewResponseWithField(int status, std::string field, int64_t code, common::Value data,
                                   std::string message);
ResponseError WrapResponseWithField(common::Error err, int status, std::string field, int64_t code, common::Value data,
                                    std::string message);

template <typename... A>
ResponseError New400Response(int64_t code, fmt::format_string<A...> f, A&&... a) {
  return NewResponseWithField(400, {}, code, common::Value(common::Map{}), fmt::format(f, std::forward<A>(a)...));
}

}  // namespace scriptlib
