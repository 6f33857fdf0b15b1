/*
 * Builds response errors, from a message alone or around an existing error, and turns them back
 * into plain errors.
 */
#include "scriptlib/internal/response.h"

namespace scriptlib {

// A zero Code means no error even when ERR is set; otherwise ERR wins over Message.
common::Error ResponseError::AsError() const {
  if (Code == 0) return {};
  if (ERR) return ERR;
  return common::Error::New(Message);
}

ResponseError NewResponseWithField(int status, std::string field, int64_t code, common::Value data,
                                   std::string message) {
  ResponseError r;
  r.Code = code;
  r.StatusCode = status;
  r.Field = std::move(field);
  r.Data = std::move(data);
  // Must precede the move of message below.
  r.ERR = common::Error::New(message);
  r.Message = std::move(message);
  return r;
}

ResponseError WrapResponseWithField(common::Error err, int status, std::string field, int64_t code, common::Value data,
                                    std::string message) {
  ResponseError r;
  r.Code = code;
  r.StatusCode = status;
  r.Field = std::move(field);
  r.Data = std::move(data);
  r.ERR = std::move(err);
  r.Message = std::move(message);
  return r;
}

}  // namespace scriptlib
