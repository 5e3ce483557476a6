/*
 * Runs the station simulator as a child process for the lifetime of an object. The constructor
 * writes the building into a temporary folder, spawns the child with its standard output on a
 * pipe, and waits for one line naming the address. The child's request log lies in the same
 * folder, where log_lines reads it afresh on each call.
 */
#include "support/station_process.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace kt::testing {

StationProcess::StationProcess(const std::string& building_json,
                               const std::vector<std::string>& options) {
  write_file(dir_ / "building.json", building_json);
  // The simulator is a module of the test tooling's Python package; env gives
  // it the package's path whatever this process's environment holds.
  std::vector<std::string> args = {"/usr/bin/env",
                                   std::string("PYTHONPATH=") + TEST_PYTHON_LIB,
                                   PYTHON3,
                                   "-m",
                                   "kttest.station",
                                   "--building",
                                   (dir_ / "building.json").string(),
                                   "--log",
                                   (dir_ / "requests.log").string(),
                                   "--lifetime",
                                   "300"};
  args.insert(args.end(), options.begin(), options.end());
  // argv points into the strings of args, so args must not change or go away before posix_spawn
  // returns. The null pointer ends the list.
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
  int err = posix_spawn(&pid_, "/usr/bin/env", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop its copy of the write end: while that is open, the read loop below would
  // never see end of file if the child died without printing a line.
  close(pipe_fds[1]);
  if (err != 0) {
    close(pipe_fds[0]);
    throw std::runtime_error("cannot start the station simulator");
  }
  std::string line;
  char c = 0;
  while (read(pipe_fds[0], &c, 1) == 1 && c != '\n') line += c;
  close(pipe_fds[0]);
  const std::string prefix = "listening on ";
  if (line.rfind(prefix, 0) != 0) throw std::runtime_error("station did not start: " + line);
  address_ = line.substr(prefix.size());
}

StationProcess::~StationProcess() {
  if (pid_ > 0) {
    // waitpid returns once the child is gone and reaped. Only after this body is dir_ destroyed,
    // so the child no longer writes there when the folder is removed.
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

std::vector<std::string> StationProcess::log_lines() const {
  std::vector<std::string> lines;
  std::error_code ec;
  // No log file yet means no lines, not an error; read_file would throw here.
  if (!std::filesystem::exists(dir_ / "requests.log", ec)) return lines;
  std::istringstream in(read_file(dir_ / "requests.log"));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string closed_address() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed port asks the kernel to pick a free one, which getsockname then reads back. The
  // socket never listens.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    close(fd);
    throw std::runtime_error("cannot find a free port");
  }
  close(fd);
  return "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
}

}  // namespace kt::testing
