#include "shell/restock_signals.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

#include "platform/codepage/codepage.h"
#include "platform/widgets/window_attention.h"

namespace kelvaro {

namespace {

std::filesystem::path RunningExecutable() {
  std::error_code failed;
  std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", failed);
  return failed ? std::filesystem::path() : executable;
}

}  // namespace

RestockSignals::RestockSignals(QWidget* window)
    : window_(window),
      notifications_({.applicationName = "Kelvaro",
                      .icon = "kelvaro",
                      .iconFile = InstalledIconFile(RunningExecutable()),
                      .desktopEntry = "kelvaro"}) {
  target_->wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (target_->wakeFd >= 0) {
    wake_ = std::make_unique<QSocketNotifier>(target_->wakeFd, QSocketNotifier::Read);
    QObject::connect(wake_.get(), &QSocketNotifier::activated, wake_.get(),
                     [this] { DrainReports(); });
  }
}

RestockSignals::~RestockSignals() {
  {
    std::lock_guard lock(target_->mutex);
    target_->open = false;
    target_->reports.clear();
  }
  wake_.reset();
  if (target_->wakeFd >= 0) {
    close(target_->wakeFd);
  }
}

std::function<void(const Text& stock)> RestockSignals::Reporter() {
  return [target = target_](const Text& stock) {
    std::lock_guard lock(target->mutex);
    if (!target->open || target->wakeFd < 0) {
      return;
    }
    const bool notify = target->watch.Logged(stock);
    if (ToInteger(stock) <= 0) {
      return;  // no alarm, so no restock either: nothing for the window to do
    }
    target->reports.push_back({stock, notify});
    const std::uint64_t one = 1;
    // A full counter (never reached in practice) still leaves the descriptor readable.
    [[maybe_unused]] const ssize_t written = write(target->wakeFd, &one, sizeof one);
  };
}

void RestockSignals::DrainReports() {
  std::deque<Report> reports;
  {
    std::lock_guard lock(target_->mutex);
    std::uint64_t count = 0;
    [[maybe_unused]] const ssize_t got = read(target_->wakeFd, &count, sizeof count);
    reports.swap(target_->reports);
  }
  for (const Report& report : reports) {
    OnLogged(report);
  }
}

std::string RestockSignals::NotificationText(const Text& stock) {
  // The desktop shows the application's name (Kelvaro) beside it.
  return "有货 — Stock:" + platform::Cp936ToUtf8(stock.view());
}

std::string RestockSignals::InstalledIconFile(const std::filesystem::path& executable) {
  if (executable.empty() || !executable.is_absolute()) {
    return {};
  }
  // The icons' places relative to the program's, as the install rules lay them out.
  for (const char* relative : {KELVARO_PNG_ICON_FROM_BINDIR, KELVARO_SVG_ICON_FROM_BINDIR}) {
    const std::filesystem::path icon = (executable.parent_path() / relative).lexically_normal();
    std::error_code failed;
    if (std::filesystem::is_regular_file(icon, failed)) {
      return icon.string();
    }
  }
  return {};
}

void RestockSignals::OnLogged(const Report& report) {
  // Every check that rings the alarm asks again, so a window activated and left again between
  // two rings asks once more.
  if (ToInteger(report.stock) > 0 && window_) {
    platform::RequestAttention(window_);
  }
  if (report.notify) {
    notifications_.Show(NotificationText(report.stock));
  }
}

}  // namespace kelvaro
