/*
 * Builds a fixed-size window with its controls placed by hand, and wires them to the polling
 * timer. Start turns the interval box's text into the timer's period, Stop sets the period to 0,
 * and a tick asks for a worker thread, so the check does not hold up the window's thread. The
 * controls are children of the window, which deletes them with itself.
 */
#include "shell/main_window.h"

#include <QApplication>
#include <QCheckBox>
#include <QScreen>

#include "platform/codepage/codepage.h"
#include "platform/widgets/interval_box.h"
#include "platform/widgets/log_box.h"
#include "platform/widgets/picture_button.h"
#include "platform/widgets/timer_control.h"
#include "shell/worker_threads.h"
#include "support/text.h"

// The icon lives in a resource file of this static library: it must be pulled in by hand.
static void InitialiseShellResources() {
  // Qt requires this macro to be used outside any namespace, which is why the function stands
  // before kelvaro opens.
  Q_INIT_RESOURCE(kelvaro);
}

namespace kelvaro {

namespace {

// Sets the same colours in all three groups, so a control does not change its look when the window
// is inactive or the control disabled. It works on its own copy, and roles not named here, such as
// the highlight, keep their colours.
QPalette WhitePalette(QPalette palette, const QColor& text) {
  for (auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
    palette.setColor(group, QPalette::Window, Qt::white);
    palette.setColor(group, QPalette::Base, Qt::white);
    palette.setColor(group, QPalette::Text, text);
    palette.setColor(group, QPalette::WindowText, text);
  }
  return palette;
}

// A QString holds UTF-16, so the view reads its characters in place; the length counts code units,
// and a character outside the basic plane counts as two.
Text ToCp936Text(const QString& text) {
  return Text(platform::Utf16ToCp936(std::u16string_view(
      reinterpret_cast<const char16_t*>(text.utf16()), static_cast<std::size_t>(text.size()))));
}

}  // namespace

MainWindow::MainWindow(QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                          Qt::WindowCloseButtonHint) {
  InitialiseShellResources();
  setWindowTitle(QStringLiteral("Kelvaro By：Tobrin"));
  setWindowIcon(QIcon(QStringLiteral(":/kelvaro/kelvaro.png")));
  setFixedSize(kClientWidth, kClientHeight);
  setPalette(WhitePalette(palette(), Qt::black));
  setAutoFillBackground(true);

  logBox_ = new platform::LogBox(this);
  logBox_->setObjectName(QStringLiteral("编辑框1"));
  logBox_->setGeometry(7, 3, 280, 176);
  logBox_->setFrameStyle(QFrame::StyledPanel | QFrame::Sunken);
  logBox_->setLineWidth(1);
  logBox_->setFont(platform::WindowFont(12));
  {
    QPalette p = WhitePalette(logBox_->palette(), QColor(255, 128, 0));
    // The selection is hidden while the box has no focus.
    p.setColor(QPalette::Inactive, QPalette::Highlight, Qt::white);
    p.setColor(QPalette::Inactive, QPalette::HighlightedText, QColor(255, 128, 0));
    logBox_->setPalette(p);
  }

  intervalBox_ = new platform::IntervalBox(this);
  intervalBox_->setObjectName(QStringLiteral("编辑框2"));
  intervalBox_->setGeometry(8, 192, 40, 24);
  intervalBox_->setPalette(WhitePalette(intervalBox_->palette(), Qt::black));
  intervalBox_->setFont(QApplication::font());
  // The text alone starts nothing: OnStartClicked reads the box at the click, so a later edit
  // takes effect only at the next click.
  intervalBox_->setText(QStringLiteral("500"));

  checkBox_ = new QCheckBox(this);
  checkBox_->setObjectName(QStringLiteral("选择框1"));
  checkBox_->setGeometry(69, 192, 24, 24);
  checkBox_->setChecked(true);
  checkBox_->setPalette(WhitePalette(checkBox_->palette(), Qt::black));
  // A check box fills its background in the button colour, which the styles make grey.
  checkBox_->setBackgroundRole(QPalette::Window);
  checkBox_->setAutoFillBackground(true);

  startButton_ = new platform::PictureButton(QStringLiteral("开始"), this);
  startButton_->setObjectName(QStringLiteral("超级按钮1"));
  startButton_->setGeometry(102, 186, 88, 41);

  stopButton_ = new platform::PictureButton(QStringLiteral("停止"), this);
  stopButton_->setObjectName(QStringLiteral("超级按钮2"));
  stopButton_->setGeometry(195, 186, 88, 41);

  timer_ = new platform::TimerControl(this);
  timer_->setObjectName(QStringLiteral("时钟1"));
  timer_->setGeometry(56, 208, 24, 16);

  connect(startButton_, &QAbstractButton::clicked, this, &MainWindow::OnStartClicked);
  connect(stopButton_, &QAbstractButton::clicked, this, &MainWindow::OnStopClicked);
  connect(timer_, &platform::TimerControl::Elapsed, this, &MainWindow::OnPollTimer);

  // primaryScreen() is null when there is no screen, and the window then keeps its default
  // position.
  if (const QScreen* screen = QGuiApplication::primaryScreen()) {
    move(CentredPosition(screen->geometry().size()));
  }
}

// On a 1920 by 1080 screen this gives (1920 - 303) / 2 = 808 and (1080 - 258) / 2 = 411, the half
// pixel dropped. A screen at least two pixels smaller than the window gives a negative coordinate.
QPoint MainWindow::CentredPosition(const QSize& screen) {
  return QPoint((screen.width() - kOuterWidth) / 2, (screen.height() - kOuterHeight) / 2);
}

// A second click with the number unchanged does not restart the timer, because SetPeriod ignores
// the period it already has.
void MainWindow::OnStartClicked() {
  timer_->SetPeriod(ToInteger(ToCp936Text(intervalBox_->text())));
}

void MainWindow::OnStopClicked() {
  timer_->SetPeriod(0);
}

// Does not look whether an earlier worker has ended, so checks that take longer than the period
// can overlap.
void MainWindow::OnPollTimer() {
  std::uint32_t threadId = 0;
  StartWorkerThread(InventoryWorker, 0, &threadId);
}

// ProgramSession::Start copies this handle into the checks' log callback, so they append without
// going through the window.
platform::EditBoxHandle MainWindow::LogHandle() const {
  return logBox_->Handle();
}

}  // namespace kelvaro
