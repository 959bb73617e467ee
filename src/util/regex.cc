/*
 * Supplies the two RE2 option sets, which differ only in encoding; UTF-8 is RE2's default.
 */
#include "util/regex.h"

namespace zc::util {

RE2::Options Latin1Options() {
  RE2::Options o(RE2::Latin1);
  o.set_log_errors(false);
  return o;
}

RE2::Options UTF8Options() {
  RE2::Options o;
  o.set_log_errors(false);
  return o;
}

}  // namespace zc::util
