#include "asterisk/wizard.h"

#include <algorithm>
#include <limits>
#include <vector>

#include "asterisk/config_value.h"
#include "base/build_info.h"
#include "base/expected.h"
#include "settings/address.h"
#include "text/text.h"

namespace kt {

namespace {

// The head of the wizard file and one apartment's entry, as written (LF
// after every line); each {{NAME}} is a value filled in by fill().
// clang-format off
constexpr std::string_view kHead =
    "[kta_dahua_uid]\n"
    "type = wizard\n"
    "transport = transport-udp\n"
    "remote_hosts = {{CLOUD_SIP_HOST}}:5060\n"
    "sends_auth = yes\n"
    "sends_registrations = yes\n"
    "\n"
    "outbound_auth/username = {{KTA_UID}}\n"
    "outbound_auth/password = {{KTA_PWD}}\n"
    "\n"
    "endpoint/outbound_proxy = sip:{{CLOUD_SIP_HOST}}:5060\n"
    "endpoint/from_domain   = {{CLOUD_SIP_HOST}}\n"
    "endpoint/from_user     = ZORBANEK\n"
    "endpoint/contact_user  = ZORBANEK\n"
    "\n"
    "endpoint/allow = !all,ulaw,alaw\n"
    "endpoint/direct_media = false\n"
    "endpoint/allow_subscribe = no\n"
    "endpoint/context = from-vornex\n"
    "\n"
    "; ================================\n"
    "; Шаблон для всех квартир Dahua\n"
    "; ================================\n"
    "[kv-template](!)\n"
    "type = wizard\n"
    "transport = transport-udp\n"
    "remote_hosts = {{DOOR_STATION_HOST}}:5060\n"
    "\n"
    "sends_auth = yes\n"
    "sends_registrations = yes\n"
    "\n"
    "registration/expiration = 300\n"
    "registration/retry_interval = 60\n"
    "registration/forbidden_retry_interval = 600\n"
    "\n"
    "endpoint/context = from-dahua\n"
    "endpoint/allow = !all,ulaw,alaw\n"
    "endpoint/direct_media = false\n"
    "endpoint/allow_subscribe = no\n"
    "\n"
    "endpoint/force_rport = yes\n"
    "endpoint/rewrite_contact = yes\n"
    "endpoint/rtp_symmetric = yes\n";

constexpr std::string_view kApartment =
    "\n"
    "[kv_{{USER}}](kv-template)\n"
    "outbound_auth/username = {{USER}}\n"
    "outbound_auth/password = {{APARTMENT_PASSWORD}}\n"
    "registration/client_uri   = sip:{{URI_USER}}@{{DOOR_STATION_HOST}}:5060\n"
    "registration/contact_user = {{USER}}\n";
// clang-format on

struct Mark {
  std::string_view name;  // between the braces
  std::string_view value;
};

// Appends `text` to `out`, each of its marks replaced by the value given
// for it. The values are copied as they stand, never read for marks.
void fill(std::string& out, std::string_view text, std::initializer_list<Mark> marks) {
  for (size_t at = 0; at < text.size();) {
    const size_t open = text.find("{{", at);
    out += text.substr(at, open - at);
    if (open == std::string_view::npos) break;
    const size_t close = text.find("}}", open);
    const std::string_view name = text.substr(open + 2, close - open - 2);
    for (const Mark& mark : marks) {
      if (mark.name == name) out += mark.value;
    }
    at = close + 2;
  }
}

// `password` is the apartment password as the file holds it.
void append_entry(std::string& out, uint16_t room, bool real, std::string_view host,
                  std::string_view password) {
  const std::string n = std::to_string(room);
  const std::string user = real ? n + "#99" : n;
  const std::string uri_user = real ? n + "%2399" : n;
  fill(out, kApartment,
       {{"USER", user},
        {"URI_USER", uri_user},
        {"APARTMENT_PASSWORD", password},
        {"DOOR_STATION_HOST", host}});
}

// The longest section append_entry writes: the one with the longest user.
size_t max_entry_size(std::string_view host, std::string_view password) {
  std::string longest;
  append_entry(longest, std::numeric_limits<uint16_t>::max(), true, host, password);
  return longest.size();
}

}  // namespace

ApartmentSections apartment_sections(std::string_view wizard_text, size_t limit) {
  constexpr std::string_view kInherits = "](kv-template)";
  ApartmentSections found;
  found.limit = std::min(limit, kMaxApartmentSections);
  for (std::string_view line : text::Lines(wizard_text)) {
    if (!line.starts_with("[kv_") || !line.ends_with(kInherits)) continue;
    const std::string_view name = line.substr(1, line.size() - 1 - kInherits.size());
    if (name.size() > kMaxSectionName || found.names.size() >= found.limit) {
      ++found.beyond;
    } else {
      found.names.emplace_back(name);
    }
  }
  return found;
}

namespace {

// The head with the building's values.
std::string wizard_head(const Config& config, std::string_view host) {
  const std::string uid = config_value(config.kta_uid);
  const std::string pwd = config_value(config.kta_pwd);
  std::string out;
  fill(out, kHead,
       {{"CLOUD_SIP_HOST", cloud_sip_host},
        {"KTA_UID", uid},
        {"KTA_PWD", pwd},
        {"DOOR_STATION_HOST", host}});
  return out;
}

// A large building's sections go out this many bytes at a time.
constexpr size_t kPieceSize = 16 << 10;

}  // namespace

Content wizard_content(const Config& config, const RoomPlan& rooms, const WriterSettings& writer) {
  return Content(
      [&config, &rooms, &writer](const Content::Sink& sink) -> tl::expected<void, std::string> {
        const std::string_view host = door_station_host(config.ip_intercom);
        const std::string apartment_pwd = config_value(writer.apartment_password);
        std::string piece = wizard_head(config, host);
        piece.reserve(kPieceSize + max_entry_size(host, apartment_pwd));
        auto sections = [&](const std::vector<uint16_t>& list,
                            bool real) -> tl::expected<void, std::string> {
          for (uint16_t room : list) {
            append_entry(piece, room, real, host, apartment_pwd);
            if (piece.size() < kPieceSize) continue;
            KT_TRY(sink(piece));
            piece.clear();
          }
          return {};
        };
        KT_TRY(sections(rooms.virtual_rooms, false));
        KT_TRY(sections(rooms.real_rooms, true));
        return sink(piece);
      });
}

std::string build_wizard_text(const Config& config, const RoomPlan& rooms,
                              const WriterSettings& writer) {
  const Content content = wizard_content(config, rooms, writer);
  // Room for everything up front: a large building's text would otherwise
  // be copied as it grows, with the old and the new copy held at once.
  std::string out;
  out.reserve(content.size());
  (void)content.each([&out](std::string_view piece) -> tl::expected<void, std::string> {
    out += piece;
    return {};
  });
  return out;
}

}  // namespace kt
