// Status JSON to the form's texts.
#include "client_status.hpp"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUrl>

namespace vantrel::desktop {

namespace {

QVector<double> Series(const QJsonValue& value) {
  QVector<double> out;
  for (const QJsonValue& v : value.toArray()) out.push_back(v.toDouble());
  return out;
}

}  // namespace

ClientStatus ParseClientStatus(const QByteArray& json) {
  ClientStatus status;
  const QJsonObject doc = QJsonDocument::fromJson(json).object();
  const QString state = doc.value(QLatin1String("state")).toString();
  if (state == QLatin1String("connecting")) {
    status.state = ClientStatus::State::connecting;
  } else if (state == QLatin1String("connected")) {
    status.state = ClientStatus::State::connected;
  } else if (state == QLatin1String("reconnecting")) {
    status.state = ClientStatus::State::reconnecting;
  } else {
    return status;
  }
  const QJsonObject tunnel = doc.value(QLatin1String("tunnels")).toArray().first().toObject();
  status.host = QUrl(tunnel.value(QLatin1String("remote")).toString()).host();
  const QJsonValue since = tunnel.value(QLatin1String("connected_since"));
  if (since.isDouble()) {
    status.since = QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(since.toDouble()));
  }
  status.connections = doc.value(QLatin1String("connections")).toArray().size();
  const QJsonObject history = doc.value(QLatin1String("history")).toObject();
  status.up = Series(history.value(QLatin1String("up")));
  status.down = Series(history.value(QLatin1String("down")));
  if (!status.up.isEmpty()) status.upRate = status.up.last();
  if (!status.down.isEmpty()) status.downRate = status.down.last();
  return status;
}

QString StatusLine(const ClientStatus& status) {
  switch (status.state) {
    case ClientStatus::State::stopped:
      return QStringLiteral("Stopped");
    case ClientStatus::State::connecting:
      return QStringLiteral("Connecting...");
    case ClientStatus::State::reconnecting:
      return QStringLiteral("Reconnecting...");
    case ClientStatus::State::connected:
      break;
  }
  QString line = QStringLiteral("Connected to %1").arg(status.host);
  if (status.since.isValid()) {
    line += QStringLiteral(" since %1")
                .arg(status.since.toLocalTime().toString(QStringLiteral("HH:mm:ss")));
  }
  return line;
}

QString RateText(double bytesPerSecond) {
  static const char* const kUnits[] = {"B/s", "KiB/s", "MiB/s", "GiB/s"};
  int unit = 0;
  while (bytesPerSecond >= 1024 && unit < 3) {
    bytesPerSecond /= 1024;
    ++unit;
  }
  return unit == 0 ? QStringLiteral("%1 B/s").arg(qRound64(bytesPerSecond))
                   : QStringLiteral("%1 %2")
                         .arg(bytesPerSecond, 0, 'f', 1)
                         .arg(QLatin1String(kUnits[unit]));
}

QString CountersLine(const ClientStatus& status) {
  if (status.state == ClientStatus::State::stopped ||
      status.state == ClientStatus::State::connecting) {
    return QString();
  }
  return QStringLiteral("%1 %2, up %3, down %4")
      .arg(status.connections)
      .arg(status.connections == 1 ? QStringLiteral("connection") : QStringLiteral("connections"))
      .arg(RateText(status.upRate), RateText(status.downRate));
}

}  // namespace vantrel::desktop
