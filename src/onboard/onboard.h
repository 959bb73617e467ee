#pragma once

#include <string>

#include "onboard/console.h"
#include "util/error.h"

// The guided first run: check the machine, install Thunderbird if need be,
// wait for the sign-in and the sync, collect, summarise and point to the
// extension.
namespace zc::onboard {

// The server filter when none is given.
inline constexpr char kDefaultServer[] = "office365";
// What a guided run's run record names as its input.
inline constexpr char kInputRef[] = "onboard:thunderbird";
// The pages the user is sent to when the program cannot do a step itself.
inline constexpr char kThunderbirdSite[] = "https://www.thunderbird.net";
inline constexpr char kClaudeDownload[] = "https://claude.ai/download";

// Runs the guided first run on the terminal. It collects into the store
// itself, as drop-thunderbird does, under the Thunderbird source. No error
// also when the user declines the installation. Every way out ends with the
// step log's "completed" or "stopped: …" entry.
ErrorOr<void> Run(Options opts);

}  // namespace zc::onboard
