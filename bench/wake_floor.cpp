// kelvaro-wake-floor: what one sleep and wake of a thread costs in CPU on this machine, with
// nothing of the program in it.
//
// At 500 ms the window's thread sleeps between every two things it does for a line (the poll
// timer's tick, the line's append, the display server's reply before a paint), each time for
// long enough that the caches and the CPU it ran on have gone to other work. This tool measures
// the floor of such a wake: a thread that sleeps `--interval-ms` and wakes, `--wakes` times, in
// each of four ways, and between wakes reads and writes `--touch-kib` KiB of memory of its own
// (a stand-in for the code and data a real wake runs through, cold after the sleep):
//
//   timeout  poll() on an eventfd that nobody writes, woken by its timeout (the tick's kind)
//   eventfd  poll() on an eventfd that another thread writes every interval (the append's kind)
//   futex    a futex wait that another thread wakes every interval (a reply read on another
//            thread, the round trip's kind)
//   handover poll() woken by its timeout, as `timeout`, which then wakes another thread asleep on
//            a futex since the last wake (the tick handing the check to a parked worker)
//
// The figure is the sleeping thread's time on a CPU (/proc/thread-self/schedstat) over the wakes,
// a wake. The waker's own cost is not in it; in `handover` the cost of waking another thread is.
// The kinds run one after another, each after a wake that is not counted, and the whole run is
// repeated `--rounds` times. Run it where the program runs, beside the same load: the figures
// move with what else the machine's CPUs do.
#include <linux/futex.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Options {
  int intervalMs = 500;
  int wakes = 20;
  int touchKib = 0;
  int rounds = 1;
};

// Nanoseconds the calling thread has spent on a CPU.
long long ThreadCpuNs() {
  std::ifstream stat("/proc/thread-self/schedstat");
  long long ns = 0;
  stat >> ns;
  return ns;
}

long long VoluntarySwitches() {
  std::ifstream status("/proc/thread-self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0) {
      return std::atoll(line.c_str() + std::strlen("voluntary_ctxt_switches:"));
    }
  }
  return 0;
}

// Every cache line of `memory` read and written once.
void Touch(std::vector<unsigned char>& memory) {
  for (std::size_t i = 0; i < memory.size(); i += 64) {
    memory[i] = static_cast<unsigned char>(memory[i] + 1);
  }
}

enum class Kind { kTimeout, kEventfd, kFutex, kHandover };

struct Figures {
  double cpuUs = 0;     // a wake
  double switches = 0;  // voluntary, a wake
};

Figures Measure(Kind kind, const Options& options) {
  const int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) {
    std::perror("eventfd");
    std::exit(1);
  }
  std::atomic<std::uint32_t> word{0};
  std::atomic<bool> done{false};
  std::vector<unsigned char> memory(static_cast<std::size_t>(options.touchKib) * 1024);
  const auto interval = std::chrono::milliseconds(options.intervalMs);
  // The waker, for the kinds that another thread wakes; one more wake than counted, for the one
  // before the count starts.
  std::thread waker;
  if (kind == Kind::kHandover) {
    // The woken one: back asleep at once, long before the next wake comes.
    waker = std::thread([&] {
      while (!done.load()) {
        syscall(SYS_futex, &word, FUTEX_WAIT_PRIVATE, 0, nullptr, nullptr, 0);
        word.store(0);
      }
    });
  } else if (kind != Kind::kTimeout) {
    waker = std::thread([&] {
      for (int i = 0; i <= options.wakes && !done.load(); ++i) {
        std::this_thread::sleep_for(interval);
        if (kind == Kind::kEventfd) {
          const std::uint64_t one = 1;
          [[maybe_unused]] const ssize_t written = write(fd, &one, sizeof one);
        } else {
          word.store(1);
          syscall(SYS_futex, &word, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
        }
      }
    });
  }
  auto sleepOnce = [&] {
    if (kind == Kind::kFutex) {
      while (word.load() == 0) {
        syscall(SYS_futex, &word, FUTEX_WAIT_PRIVATE, 0, nullptr, nullptr, 0);
      }
      word.store(0);
      return;
    }
    pollfd wait{fd, POLLIN, 0};
    poll(&wait, 1, kind == Kind::kEventfd ? -1 : options.intervalMs);
    std::uint64_t count = 0;
    [[maybe_unused]] const ssize_t got = read(fd, &count, sizeof count);
    if (kind == Kind::kHandover) {
      word.store(1);
      syscall(SYS_futex, &word, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
    }
  };
  sleepOnce();
  const long long cpu0 = ThreadCpuNs();
  const long long switches0 = VoluntarySwitches();
  for (int i = 0; i < options.wakes; ++i) {
    sleepOnce();
    Touch(memory);
  }
  const long long cpu1 = ThreadCpuNs();
  const long long switches1 = VoluntarySwitches();
  done.store(true);
  if (kind == Kind::kHandover) {
    word.store(1);
    syscall(SYS_futex, &word, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
  }
  if (waker.joinable()) {
    waker.join();
  }
  close(fd);
  return {static_cast<double>(cpu1 - cpu0) / 1e3 / options.wakes,
          static_cast<double>(switches1 - switches0) / options.wakes};
}

int Usage() {
  std::fprintf(stderr,
               "usage: kelvaro-wake-floor [--interval-ms N] [--wakes N] [--touch-kib N] "
               "[--rounds N]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string name = argv[i];
    if (i + 1 >= argc) {
      return Usage();
    }
    const int value = std::atoi(argv[++i]);
    if (name == "--interval-ms" && value > 0) {
      options.intervalMs = value;
    } else if (name == "--wakes" && value > 0) {
      options.wakes = value;
    } else if (name == "--touch-kib" && value >= 0) {
      options.touchKib = value;
    } else if (name == "--rounds" && value > 0) {
      options.rounds = value;
    } else {
      return Usage();
    }
  }
  for (int round = 0; round < options.rounds; ++round) {
    for (const auto& [kind, name] :
         {std::pair{Kind::kTimeout, "timeout"}, std::pair{Kind::kEventfd, "eventfd"},
          std::pair{Kind::kFutex, "futex"}, std::pair{Kind::kHandover, "handover"}}) {
      const Figures figures = Measure(kind, options);
      std::printf(
          "%d %s: %.1f us of CPU a wake, %.2f voluntary switches a wake "
          "(%d ms asleep, %d KiB touched, %d wakes)\n",
          round, name, figures.cpuUs, figures.switches, options.intervalMs, options.touchKib,
          options.wakes);
      std::fflush(stdout);
    }
  }
  return 0;
}
