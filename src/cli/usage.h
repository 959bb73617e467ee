#pragma once

namespace zc::cli {

// The project's version (the top CMakeLists sets it).
inline constexpr char kVersion[] = ZC_VERSION;

// The usage text; it ends with a line feed.
inline constexpr char kUsage[] =
    "zelvar-collect \u2014 Zelvar companion collector\n"
    "\n"
    "Usage:\n"
    "  zelvar-collect drop <file.mbox|takeout.zip|export.pst> --self you@example.com[,addr2,\u2026]\n"
    "                      [--source gmail:you@example.com] [--kind gmail|outlook]\n"
    "                      [--name \"Display name\"] [--db /path/to/orvel.db]\n"
    "  zelvar-collect onboard --self you@example.com[,addr2,\u2026]   guided first run\n"
    "  zelvar-collect drop-thunderbird --self you@example.com[,addr2,\u2026]\n"
    "                      [--server office365] [--include-local] [--list]\n"
    "  zelvar-collect drop-applemail --self you@example.com[,addr2,\u2026]\n"
    "                      [--account name] [--include-local] [--list]\n"
    "  zelvar-collect doctor [--server office365]\n"
    "  zelvar-collect diagnose [--full] [--stdout]   readable report \u2192 Desktop; never sent anywhere\n"
    "  zelvar-collect status [--db /path/to/orvel.db] [--json]\n"
    "  zelvar-collect schedule [on --every 15 -- drop-thunderbird --self you@example.com | off]\n"
    "  zelvar-collect version\n"
    "\n"
    "The store lives at ~/Library/Application Support/Zelvar/orvel.db (macOS) or\n"
    "%APPDATA%\\Zelvar\\orvel.db (Windows) unless --db overrides it.\n";

}  // namespace zc::cli
