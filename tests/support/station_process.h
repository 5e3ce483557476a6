#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace kt::testing {

// The door-station simulator, started on 127.0.0.1 with a building given as
// JSON and stopped when the object goes.
class StationProcess {
 public:
  StationProcess(const std::string& building_json, const std::vector<std::string>& options = {});
  ~StationProcess();
  StationProcess(const StationProcess&) = delete;
  StationProcess& operator=(const StationProcess&) = delete;

  const std::string& address() const { return address_; }  // "127.0.0.1:PORT"
  // One JSON object per request the station received, as its log has them.
  std::vector<std::string> log_lines() const;

 private:
  TempDir dir_;
  pid_t pid_ = -1;
  std::string address_;
};

// A 127.0.0.1 address where nothing listens (a port bound once, then freed).
std::string closed_address();

}  // namespace kt::testing
