#pragma once

#include <memory>

#include "pstdrop/reader.h"
#include "util/error.h"

namespace zc::pstdrop {

// Opens the Outlook data file (PST or OST) read through `fd`, which the
// caller keeps open until the reader is gone. Reads go through pread, so
// the file is never loaded whole. Errors are the reader's own text.
ErrorOr<std::unique_ptr<Pst>> OpenPff(int fd);

}  // namespace zc::pstdrop
