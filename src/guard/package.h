#pragma once

// The package rolled out against the one installed, as dpkg sees them.

#include <filesystem>
#include <optional>
#include <string>

#include "guard/host.h"
#include "text/json_out.h"

namespace kt::guard {

// The rolled-out package, as the rollout names it.
struct RolledOut {
  std::optional<std::string> version;
  std::optional<std::string> sha256;
  std::string file;  // its name in the guard's folder, where it is kept
};

struct PackageLook {
  std::optional<std::string> installed;  // the version dpkg has installed
  std::optional<std::string> wanted;     // the rolled-out one's, when named
  // The rolled-out version against the installed one: "same", "older",
  // "newer", or "none" where none is installed.
  std::string order;
  // For the same version, whether the copy kept at its install is this
  // very build; none when it cannot be told. Asked only with a hash.
  std::optional<std::optional<bool>> same_build;

  json_out::Object json() const;
};

// `state` is the guard's folder, where the installed package's copy is kept.
PackageLook compare_package(Host& host, const std::filesystem::path& state,
                            const RolledOut& wanted);

}  // namespace kt::guard
