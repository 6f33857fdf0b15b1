#include "common/error.h"

namespace common {

const std::string& Error::Text() const {
  static const std::string empty;
  return p_ ? p_->text : empty;
}

bool Error::Is(std::string_view t) const {
  for (const Impl* p = p_.get(); p != nullptr; p = p->cause.get()) {
    if (p->text == t) return true;
  }
  return false;
}

const Error& AlreadyReported() {
  static const Error* e = new Error(Error::New("already reported"));
  return *e;
}

bool IsAlreadyReported(const Error& e) {
  for (Error c = e; c; c = c.Cause())
    if (c == AlreadyReported()) return true;
  return false;
}

}  // namespace common
