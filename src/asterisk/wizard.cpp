#include "asterisk/wizard.h"

#include <limits>
#include <vector>

#include "asterisk/config_value.h"
#include "base/build_info.h"
#include "base/expected.h"
#include "settings/address.h"
#include "text/text.h"

namespace kt {

// clang-format off
const std::string_view wizard_template =
    "[kta_dahua_uid]\r\n"
    "type = wizard\r\n"
    "transport = transport-udp\r\n"
    "remote_hosts_kta = " KT_CLOUD_SIP_HOST ":5060\r\n"
    "sends_auth = yes\r\n"
    "sends_registrations = yes\r\n"
    "\r\n"
    "outbound_auth/username = ZORBANEK\r\n"
    "outbound_auth/password = qmtakvu3\r\n"
    "\r\n"
    "endpoint/outbound_proxy = sip:" KT_CLOUD_SIP_HOST ":5060\r\n"
    "endpoint/from_domain   = " KT_CLOUD_SIP_HOST "\r\n"
    "endpoint/from_user     = ZORBANEK\r\n"
    "endpoint/contact_user  = ZORBANEK\r\n"
    "\r\n"
    "endpoint/allow = !all,ulaw,alaw\r\n"
    "endpoint/direct_media = false\r\n"
    "endpoint/allow_subscribe = no\r\n"
    "endpoint/context = from-vornex\r\n"
    "\r\n"
    "; ================================\r\n"
    "; Шаблон для всех квартир Dahua\r\n"
    "; ================================\r\n"
    "[kv-template](!)\r\n"
    "type = wizard\r\n"
    "transport = transport-udp\r\n"
    "remote_hosts = 192.168.1.108:5060\r\n"
    "\r\n"
    "sends_auth = yes\r\n"
    "sends_registrations = yes\r\n"
    "\r\n"
    "registration/expiration = 300\r\n"
    "registration/retry_interval = 60\r\n"
    "registration/forbidden_retry_interval = 600\r\n"
    "\r\n"
    "endpoint/context = from-dahua\r\n"
    "endpoint/allow = !all,ulaw,alaw\r\n"
    "endpoint/direct_media = false\r\n"
    "endpoint/allow_subscribe = no\r\n"
    "\r\n"
    "endpoint/force_rport = yes\r\n"
    "endpoint/rewrite_contact = yes\r\n"
    "endpoint/rtp_symmetric = yes";
// clang-format on

namespace {

// `password` is the apartment password as the file holds it.
void append_entry(std::string& out, uint16_t room, bool real, std::string_view host,
                  std::string_view password) {
  const std::string n = std::to_string(room);
  const std::string user = real ? n + "#99" : n;
  const std::string uri_user = real ? n + "%2399" : n;
  out += "\n";
  out += "[kv_" + user + "](kv-template)\n";
  out += "outbound_auth/username = " + user + "\n";
  out += "outbound_auth/password = ";
  out += password;
  out += "\n";
  out += "registration/client_uri   = sip:" + uri_user + "@" + std::string(host) + ":5060\n";
  out += "registration/contact_user = " + user + "\n";
}

// The longest section append_entry writes: the one with the longest user.
size_t max_entry_size(std::string_view host, std::string_view password) {
  std::string longest;
  append_entry(longest, std::numeric_limits<uint16_t>::max(), true, host, password);
  return longest.size();
}

}  // namespace

ApartmentSections apartment_sections(std::string_view wizard_text) {
  constexpr std::string_view kInherits = "](kv-template)";
  ApartmentSections found;
  for (std::string_view line : text::Lines(wizard_text)) {
    if (!line.starts_with("[kv_") || !line.ends_with(kInherits)) continue;
    const std::string_view name = line.substr(1, line.size() - 1 - kInherits.size());
    if (name.size() > kMaxSectionName || found.names.size() == kMaxApartmentSections) {
      ++found.beyond;
    } else {
      found.names.emplace_back(name);
    }
  }
  return found;
}

namespace {

// The template with the building's values, every line ending with LF.
std::string wizard_head(const Config& config, std::string_view host) {
  const std::string uid = config_value(config.kta_uid);
  const std::string pwd = config_value(config.kta_pwd);
  std::string out;
  for (std::string_view line : text::Lines(wizard_template)) {
    std::string_view key = text::trim_start(line);
    // "remote_hosts_kta" also begins with "remote_hosts": it must be tested first.
    if (key.starts_with("remote_hosts_kta")) {
      out += std::string("remote_hosts = ") + cloud_sip_host + ":5060\n";
    } else if (key.starts_with("outbound_auth/password")) {
      out += "outbound_auth/password = " + pwd + "\n";
    } else if (key.starts_with("outbound_auth/username")) {
      out += "outbound_auth/username = " + uid + "\n";
    } else if (key.starts_with("remote_hosts")) {
      out += "remote_hosts = " + std::string(host) + ":5060\n";
    } else {
      out += line;
      out += "\n";
    }
  }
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
