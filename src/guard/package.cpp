/*
 * Compares the package installed on the host with the one a rollout wants. compare_package asks
 * dpkg for the installed version, then for the order of the two versions, and only when they are
 * equal does it hash the kept package file to tell one build from another. PackageLook::json
 * writes the answers out.
 */
#include "guard/package.h"

#include <fcntl.h>

#include <chrono>

#include "base/fd.h"
#include "base/hash.h"

namespace kt::guard {
namespace {

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// The installed version, where dpkg says the package is installed and well.
std::optional<std::string> installed_version(Host& host) {
  Outcome installed =
      host.command({"dpkg-query", "-W", "-f", "${Version} ${db:Status-Abbrev}", "kt-dahua-set"},
                   std::chrono::seconds(30));
  if (!installed.ok()) return std::nullopt;
  const std::string said = trimmed(installed.output);
  // The status follows the version, as in "1.2.0 ii"; any other ending means the package is not
  // properly installed and counts as none.
  if (said.size() <= 4 || !said.ends_with("ii")) return std::nullopt;
  std::string version = said.substr(0, said.find(' '));
  if (version.empty()) return std::nullopt;
  return version;
}

// The copy kept when it was installed tells a rebuild under the same version.
std::optional<bool> same_build(const std::filesystem::path& kept_path, const std::string& sha256) {
  // A link at the kept file's name is not followed; the build then stays unknown.
  Fd kept(::open(kept_path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!kept.valid()) return std::nullopt;
  // Reads at most 512 MiB; a larger file leaves the answer unknown, not false.
  auto bytes = read_all(kept.get(), 512 << 20, "too large");
  if (!bytes) return std::nullopt;
  auto sha = digest::hex_hash(digest::Algorithm::sha256, *bytes);
  if (!sha) return std::nullopt;
  return *sha == sha256;
}

}  // namespace

PackageLook compare_package(Host& host, const std::filesystem::path& state,
                            const RolledOut& wanted) {
  PackageLook look;
  look.installed = installed_version(host);
  if (!wanted.version) return look;
  look.wanted = wanted.version;
  // Stands when a version is wanted but none is installed.
  look.order = "none";
  if (look.installed) {
    if (*look.installed == *wanted.version) {
      look.order = "same";
    } else {
      Outcome older =
          host.command({"dpkg", "--compare-versions", *wanted.version, "lt", *look.installed},
                       std::chrono::seconds(30));
      // Tells of the wanted version against the installed one: 1.2 wanted over 1.3 is "older".
      look.order = older.ok() ? "older" : "newer";
    }
  }
  if (look.order == "same" && wanted.sha256 && !wanted.file.empty())
    look.same_build = same_build(state / wanted.file, *wanted.sha256);
  return look;
}

json_out::Object PackageLook::json() const {
  json_out::Object out;
  if (installed) {
    out.add("installed", *installed);
  } else {
    out.add_null("installed");
  }
  if (!wanted) return out;
  out.add("wanted", *wanted).add("order", order);
  if (same_build) {
    // Two layers: the outer is empty when no comparison was tried, and the key is left out; the
    // inner is empty when the kept file gave no hash, and the key is null.
    if (*same_build) {
      out.add("same_build", **same_build);
    } else {
      out.add_null("same_build");
    }
  }
  return out;
}

}  // namespace kt::guard
