/*
 * Reads the door station's records and prints every exchange while it runs. Each call builds a
 * fresh observer over the caller's console and the stored error console, then passes it with the
 * station to a query function that reports through it. A callback's false carries a failed write
 * back to that query.
 */
#include "driver/station_source.h"

#include <string>
#include <string_view>

#include "base/console_output.h"
#include "base/console_texts.h"
#include "base/status_text.h"

namespace kt {
namespace {

// Shows each exchange with the door station as it happens.
class ExchangeProgress : public ExchangeObserver {
 public:
  ExchangeProgress(Console& out, Console& err) : out_(out), err_(err) {}
  bool first_status(long status) override {
    return say(std::string(texts::kFirstStatus) + status_text(status) + "\n");
  }
  // Gives true even when the warning could not be written, so that loss does not end the exchange.
  bool no_challenge() override {
    // Nothing useful can be done about a failed write on standard error.
    (void)err_.write(texts::kNoChallenge);
    return true;
  }
  bool challenge(std::string_view value) override { return say(tool::challenge_line(value)); }
  bool second_status(long status) override {
    return say(std::string(texts::kSecondStatus) + status_text(status) + "\n");
  }

 private:
  // The write's own error is reduced to false here.
  bool say(const std::string& text) { return out_.write(text).has_value(); }
  Console& out_;
  Console& err_;
};

}  // namespace

// The error console is kept by reference, so it must outlive this object.
StationSource::StationSource(const Config& config, const ClientOptions& options, Console& err)
    : station_{config.ip_intercom, config.password_intercom, options}, err_(err) {}

tl::expected<std::optional<uint32_t>, FetchError> StationSource::record_count(Console& out) {
  ExchangeProgress progress(out, err_);
  return get_record_count(station_, progress);
}

tl::expected<Answer, FetchError> StationSource::record(uint32_t recno, Console& out) {
  ExchangeProgress progress(out, err_);
  return get_contact_record(station_, recno, progress);
}

}  // namespace kt
