// A contact record as the door station hands it over: its verdict, the room
// numbers in it, and the wizard text for room lists and settings strings
// that the same bytes make up.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "asterisk/wizard.h"
#include "fuzz_support.h"
#include "reference.h"
#include "rooms/rooms.h"

namespace {

// Lines of the wizard text before the first apartment section: those of a
// building with none (the settings strings here hold no line break).
const size_t kHeadLines = static_cast<size_t>(
    std::ranges::count(kt::build_wizard_text(kt::Config{}, kt::RoomPlan{}, {}), '\n'));
constexpr size_t kEntryLines = 6;
constexpr size_t kMaxRooms = 40;

void check_room_number(const kt::fuzz::Checker& check, std::string_view text) {
  auto parsed = kt::parse_room_number(text);
  auto expected = kt::fuzz::unsigned_number(text, UINT16_MAX);
  check(parsed.has_value() == expected.has_value(),
        expected ? "parse_room_number accepts a \"+\" and digits up to 65535"
                 : "parse_room_number refuses what is not a \"+\" and digits up to 65535",
        text);
  if (parsed) {
    check(*parsed == *expected, "parse_room_number gives the number's value", text);
  } else {
    const std::string_view fault = parsed.error();
    check(fault == "empty" || fault == "invalid digit" || fault == "too large",
          "a bad room number is empty, has an invalid digit or is too large", fault);
    check((fault == "empty") == text.empty(), "only the empty room number is empty", text);
  }
}

void check_verdict(const kt::fuzz::Checker& check, std::string_view record) {
  const kt::RecordVerdict verdict = kt::examine_record(record);
  bool monitor = false;
  for (const std::string& line : kt::fuzz::lines_of(record)) {
    monitor = monitor || kt::fuzz::trim_start_white_space(line).starts_with("record.Type=VTH");
  }
  if (!monitor) {
    check(verdict.log.empty() && !verdict.room && !verdict.bad_number,
          "a record without a monitor type line is taken without a word", verdict.log);
    return;
  }
  check(verdict.log.starts_with("Найден монитор\n"), "a monitor record is announced", verdict.log);
  check(!(verdict.room && verdict.bad_number), "a verdict with a room has no bad number",
        verdict.log);
  if (verdict.room) {
    // The long number: on the first line holding the key, from that line's
    // first "=" up to the next one.
    std::string value;
    for (const std::string& line : kt::fuzz::lines_of(record)) {
      if (line.find("record.VTLongNumber=") == std::string::npos) continue;
      value = line.substr(line.find('=') + 1);
      value = value.substr(0, value.find('='));
      break;
    }
    check(verdict.log.ends_with("\nVTLongNumber = " + value + "\n"),
          "the log of a verdict with a room ends with its VTLongNumber line", verdict.log);
    check(verdict.real == (value.find("#99") != std::string::npos),
          "a room is real exactly when its long number carries \"#99\"", value);
    check(verdict.real || value.find('#') == std::string::npos,
          "a plain room's long number has no \"#\"", value);
  }
  if (verdict.bad_number) {
    auto again = kt::parse_room_number(verdict.bad_number->text);
    check(!again && again.error() == verdict.bad_number->fault,
          "a bad number is one that parse_room_number refuses, for the fault named",
          verdict.bad_number->text + " / " + verdict.bad_number->fault);
  }
}

void check_wizard(const kt::fuzz::Checker& check, std::string_view bytes) {
  // Settings strings from the first lines, rooms from byte pairs; the first
  // byte splits them into plain and real ones. The settings reader refuses a
  // line break in these values, so the strings here hold neither LF nor CR.
  const std::vector<std::string> lines = kt::fuzz::lines_of(bytes);
  auto line = [&](size_t i) {
    std::string value = i < lines.size() ? lines[i] : std::string();
    std::erase(value, '\r');
    return value;
  };
  const kt::Config config{line(0), line(1), line(2), line(3)};
  kt::WriterSettings writer;
  if (lines.size() > 4) writer.apartment_password = line(4);
  if (lines.size() > 5) writer.pjsip_auth_password = line(5);

  std::vector<uint16_t> rooms;
  for (size_t i = 0; i + 1 < bytes.size() && rooms.size() < kMaxRooms; i += 2) {
    rooms.push_back(static_cast<uint16_t>(static_cast<unsigned char>(bytes[i]) |
                                          (static_cast<unsigned char>(bytes[i + 1]) << 8)));
  }
  const size_t plain =
      bytes.empty() ? 0 : static_cast<unsigned char>(bytes[0]) % (rooms.size() + 1);
  kt::RoomPlan plan;
  plan.virtual_rooms.assign(rooms.begin(), rooms.begin() + static_cast<std::ptrdiff_t>(plain));
  plan.real_rooms.assign(rooms.begin() + static_cast<std::ptrdiff_t>(plain), rooms.end());

  const std::string text = kt::build_wizard_text(config, plan, writer);
  check(text.ends_with('\n'), "the wizard text ends with LF", text);
  if (const size_t cr = text.find('\r'); cr != std::string::npos) {
    const size_t start = text.rfind('\n', cr) + 1;  // npos + 1 is 0
    check(false, "the wizard text has no CR", text.substr(start, text.find('\n', cr) - start));
  }

  std::vector<std::string_view> out;
  for (size_t start = 0; start < text.size();) {
    const size_t lf = text.find('\n', start);
    if (lf == std::string::npos) break;
    out.push_back(std::string_view(text).substr(start, lf - start));
    start = lf + 1;
  }
  check(out.size() == kHeadLines + kEntryLines * rooms.size(),
        "the wizard text has a line for each of the template and 6 for each apartment", text);
  if (out.size() != kHeadLines + kEntryLines * rooms.size()) return;
  // Every value reaches Asterisk as itself, whatever ";" it holds.
  auto reads_back = [&](std::string_view line, std::string_view key, const std::string& value) {
    check(line.starts_with(key) && kt::fuzz::asterisk_reads(line.substr(key.size())) == value,
          "Asterisk reads back the value the settings hold", std::string(line));
  };
  for (size_t i = 0; i < kHeadLines; ++i) {
    for (const auto& [key, value] : {std::pair{"outbound_auth/username = ", &config.kta_uid},
                                     std::pair{"outbound_auth/password = ", &config.kta_pwd}}) {
      if (out[i].starts_with(key)) reads_back(out[i], key, *value);
    }
  }
  for (size_t k = 0; k < rooms.size(); ++k) {
    reads_back(out[kHeadLines + kEntryLines * k + 3],
               "outbound_auth/password = ", writer.apartment_password);
  }
  for (size_t k = 0; k < rooms.size(); ++k) {
    const bool real = k >= plain;
    const std::string section =
        "[kv_" + std::to_string(rooms[k]) + (real ? "#99" : "") + "](kv-template)";
    const size_t at = kHeadLines + kEntryLines * k;
    check(out[at].empty() && out[at + 1] == section,
          "each apartment is an empty line and its section header, in list order, plain first",
          section);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes = kt::fuzz::as_text(data, size);
  const kt::fuzz::Checker check(bytes);

  check_verdict(check, bytes);

  // Room numbers: the whole input, each line, and each piece between "=".
  check_room_number(check, bytes);
  for (const std::string& line : kt::fuzz::lines_of(bytes)) {
    check_room_number(check, line);
    for (size_t start = 0;;) {
      const size_t eq = line.find('=', start);
      check_room_number(check, std::string_view(line).substr(start, eq - start));
      if (eq == std::string::npos) break;
      start = eq + 1;
    }
  }

  check_wizard(check, bytes);
  return 0;
}
