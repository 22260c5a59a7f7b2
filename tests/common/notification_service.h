// A notification service of the test's own on a session bus: it takes the name
// org.freedesktop.Notifications, answers Notify as a desktop's service does (a new id, or the
// id it was asked to replace) and records every call.
#pragma once

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QString>
#include <QStringList>
#include <QVariantMap>
#include <mutex>
#include <string>
#include <vector>

namespace kelvaro::test {

struct NotifyCall {
  QString applicationName;
  quint32 replacesId = 0;
  QString icon;
  QString summary;
  QString body;
  QStringList actions;
  QVariantMap hints;
  qint32 expireTimeout = 0;
  quint32 answeredId = 0;
};

class NotificationService : public QDBusVirtualObject {
 public:
  // Connects to the bus at `address` under a connection of its own and takes the name; false
  // when either fails.
  bool Start(const std::string& address) {
    name_ = QStringLiteral("kelvaro-test-notification-service-%1").arg(++Serial());
    connection_ = QDBusConnection::connectToBus(QString::fromStdString(address), name_);
    return connection_.isConnected() &&
           connection_.registerVirtualObject(QStringLiteral("/org/freedesktop/Notifications"),
                                             this) &&
           connection_.registerService(QStringLiteral("org.freedesktop.Notifications"));
  }

  ~NotificationService() override {
    if (!name_.isEmpty()) {
      connection_.unregisterObject(QStringLiteral("/org/freedesktop/Notifications"));
      QDBusConnection::disconnectFromBus(name_);
    }
  }

  std::vector<NotifyCall> Calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

  QString introspect(const QString&) const override { return QString(); }

  bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
    if (message.interface() != QLatin1String("org.freedesktop.Notifications") ||
        message.member() != QLatin1String("Notify") || message.arguments().size() != 8) {
      return false;
    }
    const QList<QVariant> a = message.arguments();
    NotifyCall call;
    call.applicationName = a[0].toString();
    call.replacesId = a[1].toUInt();
    call.icon = a[2].toString();
    call.summary = a[3].toString();
    call.body = a[4].toString();
    call.actions = a[5].toStringList();
    call.hints = qdbus_cast<QVariantMap>(a[6]);
    call.expireTimeout = a[7].toInt();
    QDBusMessage reply;
    {
      std::lock_guard lock(mutex_);
      call.answeredId = call.replacesId != 0 ? call.replacesId : ++lastId_;
      calls_.push_back(call);
      reply = message.createReply(QVariant::fromValue(call.answeredId));
      if (holding_) {
        held_.push_back(reply);
        return true;
      }
    }
    connection.send(reply);
    return true;
  }

  // Until ReleaseAnswers, calls are recorded but not answered: a test can then show what the
  // caller does while an answer is still out, however fast the service would have been.
  void HoldAnswers() {
    std::lock_guard lock(mutex_);
    holding_ = true;
  }
  void ReleaseAnswers() {
    std::vector<QDBusMessage> held;
    {
      std::lock_guard lock(mutex_);
      holding_ = false;
      held.swap(held_);
    }
    for (const QDBusMessage& reply : held) {
      connection_.send(reply);
    }
  }

 private:
  static int& Serial() {
    static int serial = 0;
    return serial;
  }

  QString name_;
  QDBusConnection connection_{QString()};
  mutable std::mutex mutex_;
  std::vector<NotifyCall> calls_;
  quint32 lastId_ = 0;
  bool holding_ = false;
  std::vector<QDBusMessage> held_;
};

}  // namespace kelvaro::test
