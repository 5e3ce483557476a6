#pragma once

// The door station that the settings name, as the walk's record source.

#include <cstdint>
#include <optional>
#include <tl/expected.hpp>

#include "base/console.h"
#include "base/fetch.h"
#include "rooms/extract.h"
#include "settings/settings.h"
#include "station/queries.h"

namespace kt {

// Asks the station of `config` for the records, showing every exchange as it
// happens: statuses and challenges on the walk's console, the warning of a
// missing challenge on `err`.
class StationSource : public RecordSource {
 public:
  StationSource(const Config& config, const ClientOptions& options, Console& err);
  tl::expected<std::optional<uint32_t>, FetchError> record_count(Console& out) override;
  tl::expected<Answer, FetchError> record(uint32_t recno, Console& out) override;

 private:
  Station station_;
  Console& err_;
};

}  // namespace kt
