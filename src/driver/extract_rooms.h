#pragma once

#include <tl/expected.hpp>

#include "base/console.h"
#include "base/failure.h"
#include "rooms/rooms.h"
#include "settings/settings.h"
#include "station/record_walk.h"

namespace kt {

// Walks the records of `source` and sorts the monitors' apartments into the
// two lists; every failure on the way is a fatal stop.
tl::expected<RoomPlan, Stop> extract_rooms(RecordSource& source, Console& out,
                                           uint32_t refusal_limit = kRefusalLimit);

// The same against the door station that `config` names.
tl::expected<RoomPlan, Stop> extract_rooms(const Config& config, Console& out, Console& err,
                                           const ClientOptions& options = {});

}  // namespace kt
