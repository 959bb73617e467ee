#pragma once

// The mbox reader reads util's byte streams.
#include "util/stream.h"

namespace zc::mbox {

using util::ByteSource;
using util::OpenFileSource;
using util::StringSource;

}  // namespace zc::mbox
