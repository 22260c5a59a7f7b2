// Desktop notifications against a real session bus of the test's own, with a notification
// service of the test's own on it.
#include "platform/widgets/desktop_notifications.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "common/notification_service.h"
#include "common/qt_application.h"
#include "common/session_bus.h"

namespace kelvaro::platform {
namespace {

using kelvaro::test::PumpFor;
using kelvaro::test::PumpUntil;
using test::NotificationService;
using test::SessionBus;
using namespace std::chrono_literals;

const DesktopNotifications::Identity kIdentity{
    .applicationName = "Kelvaro", .icon = "kelvaro", .iconFile = "", .desktopEntry = "kelvaro"};

// Sets an environment variable for one scope (empty value: removes it).
class ScopedEnvironment {
 public:
  ScopedEnvironment(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) {
      old_ = old;
    }
    if (value.empty()) {
      unsetenv(name);
    } else {
      setenv(name, value.c_str(), 1);
    }
  }
  ~ScopedEnvironment() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

class DesktopNotificationsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(bus_.Start()) << "dbus-daemon is needed (scripts/install-deps.sh)";
    address_.emplace("DBUS_SESSION_BUS_ADDRESS", bus_.address());
  }

  SessionBus bus_;
  std::optional<ScopedEnvironment> address_;
};

TEST_F(DesktopNotificationsTest, ShowsOnTheServiceAsTheProgram) {
  NotificationService service;
  ASSERT_TRUE(service.Start(bus_.address()));
  DesktopNotifications notifications(kIdentity);
  notifications.Show("有货 — Stock:3");
  ASSERT_TRUE(PumpUntil([&] { return service.Calls().size() == 1; }));
  const test::NotifyCall call = service.Calls()[0];
  EXPECT_EQ(call.applicationName, QStringLiteral("Kelvaro"));
  EXPECT_EQ(call.replacesId, 0u);
  EXPECT_EQ(call.icon, QStringLiteral("kelvaro"));
  EXPECT_EQ(call.summary, QStringLiteral("有货 — Stock:3"));
  EXPECT_EQ(call.body, QString());
  EXPECT_TRUE(call.actions.isEmpty());
  EXPECT_EQ(call.hints.value(QStringLiteral("desktop-entry")).toString(),
            QStringLiteral("kelvaro"));
  EXPECT_EQ(call.expireTimeout, -1);
}

TEST_F(DesktopNotificationsTest, EachNotificationReplacesTheOneBefore) {
  NotificationService service;
  ASSERT_TRUE(service.Start(bus_.address()));
  DesktopNotifications notifications(kIdentity);
  notifications.Show("first");
  ASSERT_TRUE(PumpUntil([&] { return service.Calls().size() == 1; }));
  // The service holds its answer to "second": what is shown before that answer is in waits for
  // it, however slowly this thread runs, and of those waiting only the last goes out.
  service.HoldAnswers();
  notifications.Show("second");
  ASSERT_TRUE(PumpUntil([&] { return service.Calls().size() == 2; }));
  notifications.Show("third");
  notifications.Show("fourth");
  notifications.Show("fifth");
  service.ReleaseAnswers();
  ASSERT_TRUE(PumpUntil([&] { return service.Calls().back().summary == QLatin1String("fifth"); }));
  PumpFor(200ms);
  const auto calls = service.Calls();
  ASSERT_GE(calls.size(), 3u);
  ASSERT_LE(calls.size(), 4u);
  EXPECT_EQ(calls.back().summary, QStringLiteral("fifth"));
  EXPECT_EQ(calls[0].replacesId, 0u);
  for (std::size_t i = 1; i < calls.size(); ++i) {
    EXPECT_EQ(calls[i].replacesId, calls[0].answeredId) << "call " << i;
    EXPECT_NE(calls[i].summary, QStringLiteral("fourth"));
  }
}

// The installed icon's file goes as a file URI in place of the name, and as the image-path hint.
TEST_F(DesktopNotificationsTest, AnIconFileGoesAsItsUriAndAsTheImagePath) {
  NotificationService service;
  ASSERT_TRUE(service.Start(bus_.address()));
  DesktopNotifications::Identity identity = kIdentity;
  identity.iconFile = "/opt/kelvaro 1/share/icons/hicolor/256x256/apps/kelvaro.png";
  DesktopNotifications notifications(identity);
  notifications.Show("有货 — Stock:3");
  ASSERT_TRUE(PumpUntil([&] { return service.Calls().size() == 1; }));
  const test::NotifyCall call = service.Calls()[0];
  EXPECT_EQ(call.icon,
            QStringLiteral("file:///opt/kelvaro%201/share/icons/hicolor/256x256/apps/kelvaro.png"));
  EXPECT_EQ(call.hints.value(QStringLiteral("image-path")).toString(),
            QString::fromStdString(identity.iconFile));
  EXPECT_EQ(call.hints.value(QStringLiteral("desktop-entry")).toString(),
            QStringLiteral("kelvaro"));
}

// A bus that stops answering holds the notification and nothing else: Show returns at once,
// and the notifications end at once when they go, whatever the bus does. Once the bus goes on,
// the next notification goes out.
TEST_F(DesktopNotificationsTest, AStoppedBusHoldsOnlyTheNotification) {
  NotificationService service;
  ASSERT_TRUE(service.Start(bus_.address()));
  ASSERT_EQ(kill(bus_.pid(), SIGSTOP), 0);
  {
    DesktopNotifications notifications(kIdentity);
    notifications.Show("held");
    notifications.Show("held too");
    PumpFor(300ms);
  }
  DesktopNotifications notifications(kIdentity);
  notifications.Show("held as well");
  PumpFor(300ms);
  ASSERT_EQ(kill(bus_.pid(), SIGCONT), 0);
  // The one on its way gives up at its deadline; a later one gets a connection of its own.
  ASSERT_TRUE(PumpUntil(
      [&] {
        notifications.Show("after");
        PumpFor(200ms);
        return !service.Calls().empty() && service.Calls().back().summary == QLatin1String("after");
      },
      30s));
}

// Two programs' notifications are their own: each replaces only what it showed.
TEST_F(DesktopNotificationsTest, TwoClientsReplaceOnlyTheirOwn) {
  NotificationService service;
  ASSERT_TRUE(service.Start(bus_.address()));
  DesktopNotifications one(kIdentity);
  DesktopNotifications two(kIdentity);
  one.Show("one");
  ASSERT_TRUE(PumpUntil([&] { return service.Calls().size() == 1; }));
  two.Show("two");
  ASSERT_TRUE(PumpUntil([&] { return service.Calls().size() == 2; }));
  one.Show("one again");
  ASSERT_TRUE(PumpUntil([&] { return service.Calls().size() == 3; }));
  const auto calls = service.Calls();
  EXPECT_EQ(calls[1].replacesId, 0u);
  EXPECT_NE(calls[1].answeredId, calls[0].answeredId);
  EXPECT_EQ(calls[2].replacesId, calls[0].answeredId);
}

// No bus, or a bus without the service: Show does nothing and says nothing. A service that comes
// later gets the next notification, as a new one.
TEST(DesktopNotificationsWithoutService, NothingHappensAndNothingIsSaid) {
  const std::filesystem::path empty =
      std::filesystem::path(::testing::TempDir()) / ("kelvaro-no-bus-" + std::to_string(getpid()));
  std::filesystem::create_directories(empty);
  struct Row {
    const char* name;
    std::string address;
    std::string runtimeDirectory;
  };
  const Row rows[] = {
      {.name = "an address where no bus listens",
       .address = "unix:path=" + (empty / "no-such-socket").string(),
       .runtimeDirectory = ""},
      {.name = "no address, a runtime directory without a bus",
       .address = "",
       .runtimeDirectory = empty.string()},
      {.name = "no address and no runtime directory", .address = "", .runtimeDirectory = ""},
      {.name = "an address that is not one", .address = "nonsense", .runtimeDirectory = ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ScopedEnvironment address("DBUS_SESSION_BUS_ADDRESS", row.address);
    ScopedEnvironment runtime("XDG_RUNTIME_DIR", row.runtimeDirectory);
    ::testing::internal::CaptureStderr();
    {
      DesktopNotifications notifications(kIdentity);
      notifications.Show("nobody sees this");
      PumpFor(100ms);
      notifications.Show("nor this");
      PumpFor(100ms);
    }
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  }

  SessionBus bus;
  ASSERT_TRUE(bus.Start());
  ScopedEnvironment address("DBUS_SESSION_BUS_ADDRESS", bus.address());
  ::testing::internal::CaptureStderr();
  DesktopNotifications notifications(kIdentity);
  notifications.Show("before the service");
  PumpFor(300ms);
  NotificationService service;
  ASSERT_TRUE(service.Start(bus.address()));
  notifications.Show("after the service");
  ASSERT_TRUE(PumpUntil([&] { return service.Calls().size() == 1; }));
  EXPECT_EQ(service.Calls()[0].summary, QStringLiteral("after the service"));
  EXPECT_EQ(service.Calls()[0].replacesId, 0u);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  std::filesystem::remove_all(empty);
}

}  // namespace
}  // namespace kelvaro::platform
