#pragma once

// The fixed texts of the console, in one place: what a run prints as it goes,
// Russian ones included, byte for byte as installers have always seen them.
// "\n" is a single LF; no CR is ever written.

#include <string_view>

namespace kt::texts {

// The run.
inline constexpr std::string_view kBanner = "Start Dahua config script Version:";
inline constexpr std::string_view kVirtualHeading = "Дилплан виртуальный:\n";
inline constexpr std::string_view kRealHeading = "Дилплан реальный:\n";
inline constexpr std::string_view kDone = "Done!\n";

// Each exchange with the door station.
inline constexpr std::string_view kFirstStatus = "Первый статус: ";
inline constexpr std::string_view kSecondStatus = "Второй статус: ";
inline constexpr std::string_view kChallenge = "WWW-Authenticate: ";
// On standard error, for an answer that asked for no credentials.
inline constexpr std::string_view kNoChallenge =
    "Сервер не прислал WWW-Authenticate (возможно, там не Digest Auth?)\n";

// Each contact record.
inline constexpr std::string_view kRecordNumber = "dahua_room:";
inline constexpr std::string_view kRefused = "Find Bad Request!\n";
inline constexpr std::string_view kMonitor = "Найден монитор\n";
inline constexpr std::string_view kNoLongNumber = "Строка record.VTLongNumber= не найдена\n";
inline constexpr std::string_view kRealRoom = "Real room = ";
inline constexpr std::string_view kVirtualRoom = "virtual room = ";
inline constexpr std::string_view kLongNumber = "VTLongNumber = ";

}  // namespace kt::texts
