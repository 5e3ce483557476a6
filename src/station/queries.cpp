/*
 * Asks a door station for its number of contact records or for one record by its number. Both
 * requests take the same path: query_url builds and checks the URL before a client exists, then
 * fetch runs one digest exchange. No state is kept between calls, so neither query depends on the
 * other having run. The status of an answer is not judged here; a record's status goes back with
 * its body for the caller to weigh.
 */
#include "station/queries.h"

#include "base/expected.h"
#include "settings/address.h"
#include "station/http_client.h"
#include "text/text.h"

namespace kt {
namespace {

// Each exchange on a libcurl client of its own: nothing that one query leaves
// in a handle is there for the next.
tl::expected<Answer, FetchError> fetch(const Station& station, const std::string& url,
                                       ExchangeObserver& observer) {
  auto client = HttpClient::create(station.options.timeout);
  if (!client) return tl::unexpected(FetchError{client.error()});
  return digest_get(*client, station.password, url, observer);
}

}  // namespace

std::optional<uint32_t> parse_record_count(std::string_view body) {
  for (std::string_view line : text::Lines(body)) {
    if (!line.starts_with("count=")) continue;
    // Skips the six characters of "count=". The upper limit makes 4294967296 give nothing instead
    // of wrapping round to 0.
    auto count = text::parse_unsigned(text::trim(line.substr(6)), UINT32_MAX);
    // An unusable first count ends the search, so a later "count=" line cannot stand in for it.
    if (!count) return std::nullopt;
    return *count;
  }
  return std::nullopt;
}

tl::expected<std::string, std::string> query_url(std::string_view address,
                                                 std::string_view target) {
  auto rejected = [](std::string why) {
    return tl::unexpected("URL rejected: the door station's address (ip_intercom) " +
                          std::move(why));
  };
  if (address.empty()) return rejected("is empty");
  for (size_t i = 0; i < address.size(); ++i) {
    if (text::is_control(address[i]) || text::white_space_at(address, i) > 0) {
      return rejected("holds white space or a control character");
    }
  }
  std::string url = "http://" + std::string(address) + std::string(target);
  KT_TRY_ASSIGN(auto parsed, Url::parse(url));
  // The Asterisk files reach the station's SIP side at the host we read
  // from the address; the queries must go to that same host.
  const std::string_view sip_host = door_station_host(address);
  if (parsed.host() != sip_host) {
    return rejected("names the host \"" + std::string(sip_host) +
                    "\" for the Asterisk files but \"" + parsed.host() + "\" for the HTTP client");
  }
  return url;
}

tl::expected<std::optional<uint32_t>, FetchError> get_record_count(const Station& station,
                                                                   ExchangeObserver& observer) {
  auto url = query_url(station.address,
                       "/cgi-bin/recordFinder.cgi?action=getQuerySize&name=VideoTalkContact");
  if (!url) return tl::unexpected(FetchError{url.error()});
  KT_TRY_ASSIGN(auto answer, fetch(station, *url, observer));
  // An answer without a usable count is a success holding nothing, which callers can tell from a
  // failed fetch.
  return parse_record_count(answer.body);
}

tl::expected<Answer, FetchError> get_contact_record(const Station& station, uint32_t recno,
                                                    ExchangeObserver& observer) {
  auto url = query_url(
      station.address,
      "/cgi-bin/recordUpdater.cgi?action=get&name=VideoTalkContact&recno=" + std::to_string(recno));
  if (!url) return tl::unexpected(FetchError{url.error()});
  return fetch(station, *url, observer);
}

}  // namespace kt
