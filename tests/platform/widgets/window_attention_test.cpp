// The window's request for attention on a real X server: the urgency hint of WM_HINTS, read back
// through a connection of the test's own, is set while the window is not active and taken away
// when it becomes active. The GUI library runs on an Xvfb display that this program starts.
#include "platform/widgets/window_attention.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <QApplication>
#include <QLineEdit>
#include <QTest>
#include <QVBoxLayout>
#include <QWidget>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>

#include "common/child_process.h"

namespace kelvaro::platform {
namespace {

constexpr std::uint32_t kUrgencyHint = 1u << 8;

// One Xvfb display and one QApplication on it (xcb) for the whole program; every test is skipped
// where Xvfb is not installed.
class XvfbApplication : public ::testing::Environment {
 public:
  void SetUp() override {
    if (access("/usr/bin/Xvfb", X_OK) != 0) {
      GTEST_SKIP() << "Xvfb is needed (scripts/install-deps.sh)";
    }
    display_ = std::make_unique<test::XvfbDisplay>();
    // Without a display the GUI library would end the program.
    ASSERT_TRUE(display_->Start()) << display_->failure();
    for (const auto& [name, value] : display_->Environment()) {
      if (value.empty()) {
        unsetenv(name.c_str());
      } else {
        setenv(name.c_str(), value.c_str(), 1);
      }
    }
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    static int argc = 1;
    static char name[] = "kelvaro-test";
    static char* argv[] = {name, nullptr};
    application_ = std::make_unique<QApplication>(argc, argv);
    x11_ = xcb_connect(display_->name().c_str(), nullptr);
    ASSERT_EQ(xcb_connection_has_error(x11_), 0);
  }
  void TearDown() override {
    if (x11_ != nullptr) {
      xcb_disconnect(x11_);
      x11_ = nullptr;
    }
    application_.reset();
    display_.reset();
  }

  // The flags of `window`'s WM_HINTS as the X server holds them; nothing when it has none.
  static std::optional<std::uint32_t> HintFlags(const QWidget& window) {
    const xcb_get_property_cookie_t cookie =
        xcb_get_property(x11_, 0, static_cast<xcb_window_t>(window.winId()), XCB_ATOM_WM_HINTS,
                         XCB_ATOM_WM_HINTS, 0, 9);
    xcb_get_property_reply_t* reply = xcb_get_property_reply(x11_, cookie, nullptr);
    std::optional<std::uint32_t> flags;
    if (reply != nullptr && reply->format == 32 && xcb_get_property_value_length(reply) >= 4) {
      flags = *static_cast<const std::uint32_t*>(xcb_get_property_value(reply));
    }
    std::free(reply);
    return flags;
  }

 private:
  std::unique_ptr<test::XvfbDisplay> display_;
  std::unique_ptr<QApplication> application_;
  static inline xcb_connection_t* x11_ = nullptr;
};

::testing::Environment* const kXvfbApplication =
    ::testing::AddGlobalTestEnvironment(new XvfbApplication);

bool Urgent(const QWidget& window) {
  return (XvfbApplication::HintFlags(window).value_or(0) & kUrgencyHint) != 0;
}

// Two top-level windows on the display; `other` has a control in it, to show that a request made
// for a child widget is its window's.
class WindowAttentionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    window_.setGeometry(10, 10, 200, 100);
    auto* layout = new QVBoxLayout(&other_);
    child_ = new QLineEdit(&other_);
    layout->addWidget(child_);
    other_.setGeometry(300, 10, 200, 100);
    window_.show();
    other_.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window_));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&other_));
  }

  void Activate(QWidget& window) {
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
  }

  QWidget window_;
  QWidget other_;
  QLineEdit* child_ = nullptr;
};

TEST_F(WindowAttentionTest, AnInactiveWindowIsUrgentUntilItIsActivated) {
  Activate(other_);
  const std::uint32_t before = XvfbApplication::HintFlags(window_).value_or(0);
  ASSERT_EQ(before & kUrgencyHint, 0u);
  RequestAttention(&window_);
  ASSERT_TRUE(QTest::qWaitFor([&] { return Urgent(window_); }));
  // The other hints the window has keep their values.
  EXPECT_EQ(XvfbApplication::HintFlags(window_).value_or(0), before | kUrgencyHint);
  EXPECT_FALSE(Urgent(other_));

  Activate(window_);
  ASSERT_TRUE(QTest::qWaitFor([&] { return !Urgent(window_); }));
  EXPECT_EQ(XvfbApplication::HintFlags(window_).value_or(0), before);
}

TEST_F(WindowAttentionTest, TheActiveWindowAsksForNothing) {
  Activate(window_);
  RequestAttention(&window_);
  QTest::qWait(100);
  EXPECT_FALSE(Urgent(window_));
}

TEST_F(WindowAttentionTest, AskingAgainChangesNothingAndOneActivationEndsIt) {
  Activate(window_);
  RequestAttention(child_);  // the request is for the child's window
  for (int i = 0; i < 3; ++i) {
    RequestAttention(&other_);
  }
  ASSERT_TRUE(QTest::qWaitFor([&] { return Urgent(other_); }));
  Activate(other_);
  ASSERT_TRUE(QTest::qWaitFor([&] { return !Urgent(other_); }));

  // Away again: the next request asks again.
  Activate(window_);
  RequestAttention(&other_);
  EXPECT_TRUE(QTest::qWaitFor([&] { return Urgent(other_); }));
}

TEST(WindowAttention, WithoutAWindowOnTheServerThereIsNothingToAsk) {
  RequestAttention(nullptr);
  QWidget never;  // never shown: the X server has no window for it
  RequestAttention(&never);
  EXPECT_FALSE(never.testAttribute(Qt::WA_WState_Created));
}

}  // namespace
}  // namespace kelvaro::platform
