#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/content.h"
#include "rooms/extract.h"
#include "rooms/rooms.h"
#include "settings/settings.h"

namespace kt {

// The whole text of pjsip_wizard.conf: the trunk to the cloud service, the
// apartment template aimed at the door station (its host, port 5060), then
// one section per apartment, plain ones first. Every line ends with LF.
std::string build_wizard_text(const Config& config, const RoomPlan& rooms,
                              const WriterSettings& writer);

// The same text made a piece of at most about 16 KiB at a time, as a run
// writes it: a building's worth of sections is never held whole. It reads
// the three arguments on every pass, so they must outlive it.
Content wizard_content(const Config& config, const RoomPlan& rooms, const WriterSettings& writer);

// The trunk's section, which is also the name Asterisk gives its objects.
inline constexpr std::string_view kTrunkSection = "kta_dahua_uid";

// A run writes a section per apartment, and no building has more apartments
// than the station may hold records; more sections were put there by
// whoever else can write the file, and are counted, not kept.
inline constexpr size_t kMaxApartmentSections = kMaxRecordCount;

// The longest section name a run writes is "kv_65535#99" (11 bytes).
inline constexpr size_t kMaxSectionName = 32;

// The apartment sections of a wizard file ("kv_12", "kv_7#99"), in file
// order: what Asterisk should hold an endpoint and a registration for.
// `names` holds at most `limit` of them, each at most kMaxSectionName
// bytes; `beyond` counts the sections left out, past that many or with a
// longer name.
struct ApartmentSections {
  std::vector<std::string> names;
  size_t beyond = 0;
  size_t limit = kMaxApartmentSections;

  size_t count() const { return names.size() + beyond; }
  bool operator==(const ApartmentSections&) const = default;
};

// A caller that knows how many apartments the building holds keeps no
// more than that: whatever another account appended is only counted.
ApartmentSections apartment_sections(std::string_view wizard_text,
                                     size_t limit = kMaxApartmentSections);

}  // namespace kt
