#include "platform/widgets/desktop_notifications.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantMap>
#include <atomic>
#include <optional>
#include <utility>

namespace kelvaro::platform {

namespace {

const QString kService = QStringLiteral("org.freedesktop.Notifications");
const QString kPath = QStringLiteral("/org/freedesktop/Notifications");
const QString kInterface = QStringLiteral("org.freedesktop.Notifications");

// A service that does not answer within this time is given up on for that notification.
constexpr int kReplyTimeoutMs = 5000;

// The session bus's address as the user's session gives it. With no address in the environment,
// the per-user bus that systemd's user session provides; no other fallback: the bus library's
// own would launch a bus of its own (autolaunch), which is not ours to do.
QString SessionBusAddress() {
  const QByteArray given = qgetenv("DBUS_SESSION_BUS_ADDRESS");
  if (!given.isEmpty()) {
    return QString::fromLocal8Bit(given);
  }
  const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
  if (!runtime.isEmpty()) {
    return QStringLiteral("unix:path=") + QString::fromLocal8Bit(runtime) + QStringLiteral("/bus");
  }
  return QString();
}

}  // namespace

class DesktopNotifications::Client {
 public:
  explicit Client(Identity identity) : identity_(std::move(identity)) {
    static std::atomic<unsigned> serial{0};
    connectionName_ = QStringLiteral("kelvaro-notifications-%1").arg(++serial);
  }

  ~Client() {
    // Answers still on their way go nowhere: their watchers are children of the context.
    context_.reset();
    if (connection_) {
      QDBusConnection::disconnectFromBus(connectionName_);
    }
  }

  void Show(const QString& summary) {
    if (!Connect()) {
      return;
    }
    if (waiting_) {
      next_ = summary;
      return;
    }
    Send(summary);
  }

 private:
  bool Connect() {
    if (connection_) {
      return connection_->isConnected();
    }
    const QString address = SessionBusAddress();
    if (address.isEmpty()) {
      return false;
    }
    // One try: a bus that is not there now is not looked for again.
    connection_ = QDBusConnection::connectToBus(address, connectionName_);
    return connection_->isConnected();
  }

  void Send(const QString& summary) {
    QDBusMessage call =
        QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("Notify"));
    QVariantMap hints;
    hints.insert(QStringLiteral("desktop-entry"), QString::fromStdString(identity_.desktopEntry));
    call << QString::fromStdString(identity_.applicationName) << replacesId_
         << QString::fromStdString(identity_.icon) << summary << QString() << QStringList() << hints
         << qint32(-1);
    waiting_ = true;
    auto* watcher =
        new QDBusPendingCallWatcher(connection_->asyncCall(call, kReplyTimeoutMs), context_.get());
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, context_.get(),
                     [this](QDBusPendingCallWatcher* done) {
                       const QDBusPendingReply<quint32> reply = *done;
                       done->deleteLater();
                       // No service, or one that failed: the next notification is a new one.
                       if (reply.isValid() && !reply.isError()) {
                         replacesId_ = reply.value();
                       }
                       waiting_ = false;
                       if (next_) {
                         const QString latest = *std::exchange(next_, std::nullopt);
                         Send(latest);
                       }
                     });
  }

  Identity identity_;
  QString connectionName_;
  std::optional<QDBusConnection> connection_;
  std::unique_ptr<QObject> context_ = std::make_unique<QObject>();
  quint32 replacesId_ = 0;
  bool waiting_ = false;
  std::optional<QString> next_;
};

DesktopNotifications::DesktopNotifications(Identity identity)
    : client_(std::make_unique<Client>(std::move(identity))) {}

DesktopNotifications::~DesktopNotifications() = default;

void DesktopNotifications::Show(std::string_view summary) {
  client_->Show(QString::fromUtf8(summary.data(), static_cast<qsizetype>(summary.size())));
}

}  // namespace kelvaro::platform
