#include "cli/collect.h"

#include <cstdio>
#include <utility>

#include "cli/cli.h"
#include "util/files.h"
#include "util/interrupt.h"
#include "util/text.h"

namespace zc::cli {

std::string deriveSourceID(const std::string& source_flag, const std::string& prefix,
                           const std::vector<std::string>& self_addrs) {
  auto id = collect::SourceID(source_flag, prefix, self_addrs);
  if (!id) Fatal(id.error().Message());
  return std::move(*id);
}

void requireRegularFile(const std::string& path) {
  if (auto r = collect::RequireRegularFile(path); !r) Fatal(r.error().Message());
}

Collection openCollection(const std::string& db_flag, const std::string& source_id, const std::string& kind,
                          const std::string& channel, const std::string& display_name,
                          const std::vector<std::string>& self_addrs) {
  util::IgnoreWriteSignals();
  auto opened = store::Open(resolveDB(db_flag));
  if (!opened) Fatal("open store: " + opened.error().Message());
  auto c = collect::Register(std::move(*opened), source_id, kind, channel, display_name, self_addrs);
  if (!c) Fatal(c.error().Message());
  return std::move(*c);
}

void writeProgress(int64_t new_total, int64_t dup_total) {
  const std::string line =
      "  …" + std::to_string(new_total) + " new, " + std::to_string(dup_total) + " dup\r";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

ingest::Result collect(Collection& c, const std::string& input_ref, const collect::Reader& read,
                       const ingest::Progress& progress) {
  auto out = collect::Run(c, input_ref, read, progress);
  if (!out) Fatal("begin run: " + out.error().Message());
  if (out->ReadErr) Fatal(out->ReadErr->Message());
  if (out->FinishErr) Fatal("finish run: " + out->FinishErr->Message());
  return std::move(out->Res);
}

ingest::Result collectFile(Collection& c, const std::string& path, const std::string& input_ref,
                           const collect::Reader& read, const ingest::Progress& progress) {
  if (collect::IsStoreFile(c, path)) Fatal(util::Shown(path) + " is the store itself; pass an export file");
  return collect(c, input_ref, collect::NotingEmptyFile(path, read), progress);
}

}  // namespace zc::cli
