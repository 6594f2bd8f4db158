/*
 * Runs other programs for tests, either as a child process that stays alive beside the test or as
 * a shell command that is waited for. ChildProcess connects the child's stdout to a pipe that
 * read_line reads from, and its destructor ends the child.
 */
#include "process.h"

#include <csignal>
#include <cstdio>
#include <spawn.h>
#include <cstdlib>
#include <sys/wait.h>
#include <unistd.h>

namespace fixtures {

ChildProcess::ChildProcess(const std::vector<std::string>& argv) {
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return;
  std::vector<char*> args;
  // posix_spawnp takes non-const pointers; they point into `argv`, which outlives the call.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // posix_spawn, not fork: a forked child of a many-threaded test (Qt WebEngine) can hang on a
  // lock another thread held at the fork.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
  posix_spawn_file_actions_addclose(&actions, pipe_fds[1]);
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // With the parent's copy of the write end open, read_line would never see the end of output.
  close(pipe_fds[1]);
  // pid_ and stdout_fd_ keep their -1, so running() is false and read_line returns an empty
  // string.
  if (spawned != 0) {
    close(pipe_fds[0]);
    return;
  }
  pid_ = pid;
  stdout_fd_ = pipe_fds[0];
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    // Collects the killed child, so that no zombie is left.
    waitpid(pid_, nullptr, 0);
  }
  if (stdout_fd_ >= 0) close(stdout_fd_);
}

std::string ChildProcess::read_line() {
  // Read byte by byte, so that nothing after the newline is taken from the next call.
  std::string line;
  char c;
  while (stdout_fd_ >= 0 && read(stdout_fd_, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

int run_command(const std::string& command) {
  const int status = std::system(command.c_str());
  // -1 when the shell did not exit normally, for example when a signal ended it.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string run_command_output(const std::string& command, int& exit_code) {
  FILE* pipe = ::popen(command.c_str(), "r");
  std::string out;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  const int status = ::pclose(pipe);
  exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return out;
}

}  // namespace fixtures
