#include "station/queries.h"

#include "text/text.h"

namespace kt {

std::optional<uint32_t> parse_record_count(std::string_view body) {
  for (std::string_view line : text::Lines(body)) {
    if (!line.starts_with("count=")) continue;
    auto count = text::parse_unsigned(text::trim(line.substr(6)), UINT32_MAX);
    if (!count) return std::nullopt;
    return *count;
  }
  return std::nullopt;
}

tl::expected<std::optional<uint32_t>, Stop> get_record_count(const Station& station, Console& out,
                                                             Console& err) {
  const std::string url = "http://" + station.address +
                          "/cgi-bin/recordFinder.cgi?action=getQuerySize&name=VideoTalkContact";
  auto body = digest_get(station.password, url, out, err, station.options);
  if (!body)
    return tl::unexpected(fetch_stop("failed to get the number of contact records", body.error()));
  return parse_record_count(*body);
}

tl::expected<Answer, FetchError> get_contact_record(const Station& station, uint32_t recno,
                                                    Console& out, Console& err) {
  const std::string number = std::to_string(recno);
  if (auto written = out.write("dahua_room:" + number + "\n"); !written) {
    return tl::unexpected(FetchError{written.error(), true});
  }
  const std::string url =
      "http://" + station.address +
      "/cgi-bin/recordUpdater.cgi?action=get&name=VideoTalkContact&recno=" + number;
  return digest_fetch(station.password, url, out, err, station.options);
}

bool is_refusal(std::string_view record) {
  return text::any_line_begins_with(record, "Bad Request");
}

}  // namespace kt
