#include "common/spawn_child.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <thread>

extern char** environ;

namespace kelvaro::test {

namespace {

std::string FindProgram(const std::string& name) {
  if (name.find('/') != std::string::npos) {
    return name;
  }
  const char* path = std::getenv("PATH");
  std::string directories = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= directories.size()) {
    std::size_t end = directories.find(':', start);
    if (end == std::string::npos) {
      end = directories.size();
    }
    const std::string directory = directories.substr(start, end - start);
    const std::string candidate = (directory.empty() ? "." : directory) + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    start = end + 1;
  }
  return name;
}

int StatusOf(int raw) {
  return WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
}

}  // namespace

std::vector<std::string> CurrentEnvironment() {
  std::vector<std::string> entries;
  for (char** e = environ; *e != nullptr; ++e) {
    entries.emplace_back(*e);
  }
  return entries;
}

pid_t SpawnChild(const SpawnRequest& request) {
  if (request.argv.empty()) {
    errno = EINVAL;
    return -1;
  }
  // Everything the child needs is made here: between fork and exec it may only make system calls.
  const std::string program = FindProgram(request.argv[0]);
  std::vector<std::string> args = request.argv;
  std::vector<char*> argv;
  for (std::string& arg : args) {
    argv.push_back(arg.data());
  }
  argv.push_back(nullptr);
  std::vector<std::string> env = request.environment;
  std::vector<char*> envp;
  for (std::string& entry : env) {
    envp.push_back(entry.data());
  }
  envp.push_back(nullptr);
  // The child writes its errno here when it cannot exec; an exec that works closes it unwritten.
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) {
    return -1;
  }
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0) {
    const int saved = errno;
    close(report[0]);
    close(report[1]);
    errno = saved;
    return -1;
  }
  if (pid == 0) {
    setpgid(0, 0);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) {  // the parent ended before the line above took effect
      _exit(127);
    }
    const int devNull = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (devNull >= 0) {
      dup2(devNull, 0);
    }
    for (const auto& [from, to] : request.descriptors) {
      if (from == to) {
        fcntl(to, F_SETFD, 0);  // dup2 onto itself would leave close-on-exec set
      } else {
        dup2(from, to);
      }
    }
    execve(program.c_str(), argv.data(), envp.data());
    const int failure = errno;
    [[maybe_unused]] const ssize_t written = write(report[1], &failure, sizeof failure);
    _exit(127);
  }
  setpgid(pid, pid);  // as the child does, so that the group exists whichever runs first
  close(report[1]);
  int failure = 0;
  ssize_t got;
  do {
    got = read(report[0], &failure, sizeof failure);
  } while (got < 0 && errno == EINTR);
  close(report[0]);
  if (got == static_cast<ssize_t>(sizeof failure)) {
    waitpid(pid, nullptr, 0);
    errno = failure;
    return -1;
  }
  return pid;
}

std::optional<int> EndChild(pid_t pid, std::chrono::milliseconds grace) {
  if (pid <= 0) {
    return std::nullopt;
  }
  kill(-pid, SIGTERM);
  kill(pid, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + grace;
  // Waits without reaping, so that the group's number cannot pass to another process before what
  // is left of the group is killed.
  auto ended = [pid](int options) {
    siginfo_t info{};
    int done;
    do {
      done = waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT | options);
    } while (done < 0 && errno == EINTR);
    return done == 0 && info.si_pid == pid;
  };
  bool gone = ended(WNOHANG);
  while (!gone && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    gone = ended(WNOHANG);
  }
  // SIGKILL ends even a stopped process, and whatever the child started and left behind.
  kill(-pid, SIGKILL);
  if (!gone) {
    kill(pid, SIGKILL);
    ended(0);
  }
  int raw = 0;
  pid_t got;
  do {
    got = waitpid(pid, &raw, 0);
  } while (got < 0 && errno == EINTR);
  return got == pid ? std::optional<int>(StatusOf(raw)) : std::nullopt;
}

}  // namespace kelvaro::test
