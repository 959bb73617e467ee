/*
 * Builds Errors from errno numbers, keeping readable text alongside a generic-category code that
 * Is() can match.
 */
#include "util/error.h"

#include <cstring>

namespace zc {

Error ErrnoError(std::string_view what, int errnum) {
  return Error(std::string(what) + ": " + std::strerror(errnum),
               std::error_code(errnum, std::generic_category()));
}

}  // namespace zc
