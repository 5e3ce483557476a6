/*
 * Packs a private run into one string of length-prefixed fields and unpacks it again. The fields
 * carry no names, so run_report() and read_report() must keep the same order: kind, status,
 * failure, output, error output, then presence and contents for each of kAsteriskFiles. A report
 * of kind "error" holds just the reason.
 */
#include "preview/private_report.h"

#include <cstdint>
#include <cstring>

#include "asterisk/files.h"
#include "text/text.h"

namespace kt::preview {
namespace {

// The length is in host byte order, so both ends must run on the same kind of machine. An empty
// field still takes its eight bytes.
void put(std::string& out, std::string_view field) {
  const uint64_t n = field.size();
  out.append(reinterpret_cast<const char*>(&n), sizeof n);
  out += field;
}

bool take(std::string_view& in, std::string& field) {
  uint64_t n = 0;
  if (in.size() < sizeof n) return false;
  std::memcpy(&n, in.data(), sizeof n);
  in.remove_prefix(sizeof n);
  // Checked before the copy, so a damaged length cannot ask for more than the report holds. The
  // length is already consumed by then, so a caller must give up on false.
  if (in.size() < n) return false;
  field.assign(in.substr(0, n));
  in.remove_prefix(n);
  return true;
}

}  // namespace

std::string run_report(const PrivateRun& run) {
  std::string out;
  put(out, "ok");
  put(out, run.status ? std::to_string(*run.status) : "");
  put(out, run.failure);
  put(out, run.out);
  put(out, run.err);
  for (const AsteriskFile& file : kAsteriskFiles) {
    auto it = run.written.files.find(file.name);
    // A name missing from the map and a name without contents are both sent as absent.
    const bool present = it != run.written.files.end() && it->second;
    put(out, present ? "present" : "absent");
    put(out, present ? *it->second : "");
  }
  return out;
}

std::string failure_report(std::string_view why) {
  std::string out;
  put(out, "error");
  put(out, why);
  return out;
}

tl::expected<PrivateRun, std::string> read_report(std::string_view in) {
  std::string kind;
  std::string field;
  if (!take(in, kind)) return tl::unexpected(std::string("the preview ended without a report"));
  if (kind == "error") {
    if (!take(in, field)) field = "the preview failed without saying why";
    return tl::unexpected(field);
  }
  const auto incomplete = [] {
    return tl::unexpected(std::string("the preview's report is incomplete"));
  };
  if (kind != "ok") return incomplete();
  PrivateRun run;
  if (!take(in, field)) return incomplete();
  // An empty status field means the tool did not end by itself, which is different from status 0.
  if (!field.empty()) {
    auto number = text::parse_unsigned(field, 255);
    if (!number) return incomplete();
    run.status = static_cast<int>(*number);
  }
  if (!take(in, run.failure) || !take(in, run.out) || !take(in, run.err)) return incomplete();
  for (const AsteriskFile& file : kAsteriskFiles) {
    std::string presence;
    if (!take(in, presence) || !take(in, field)) return incomplete();
    if (presence != "present" && presence != "absent") return incomplete();
    run.written.files[std::string(file.name)] =
        presence == "present" ? std::optional<std::string>(field) : std::nullopt;
  }
  // Bytes left over mean the two ends disagree on the fields, so the run is refused.
  if (!in.empty()) return incomplete();
  return run;
}

}  // namespace kt::preview
