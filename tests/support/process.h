// A child process for tests: started with arguments, its first stdout line readable, killed on
// destruction.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

namespace fixtures {

class ChildProcess {
 public:
  explicit ChildProcess(const std::vector<std::string>& argv);
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  // The next line the child writes to stdout, without its newline; empty at end of output.
  std::string read_line();
  bool running() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
  int stdout_fd_ = -1;
};

// Runs a shell command and returns its exit status.
int run_command(const std::string& command);

// Runs a shell command and returns what it wrote to stdout; its exit status goes to `exit_code`.
std::string run_command_output(const std::string& command, int& exit_code);

}  // namespace fixtures
