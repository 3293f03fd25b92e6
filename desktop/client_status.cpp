// Status JSON to the form's texts.
#include "client_status.hpp"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUrl>

#include <algorithm>

namespace vantrel::desktop {

namespace {

QVector<double> Series(const QJsonValue& value) {
  QVector<double> out;
  for (const QJsonValue& v : value.toArray()) out.push_back(v.toDouble());
  return out;
}

// The mean of the last kRateSeconds points (fewer at the start).
double RecentMean(const QVector<double>& series) {
  const qsizetype n = std::min<qsizetype>(series.size(), kRateSeconds);
  if (n == 0) return 0;
  double sum = 0;
  for (qsizetype i = series.size() - n; i < series.size(); ++i) sum += series[i];
  return sum / static_cast<double>(n);
}

QDateTime FromUnixMillis(const QJsonValue& value) {
  if (!value.isDouble()) return QDateTime();
  return QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(value.toDouble()));
}

QString Clock(const QDateTime& time) {
  return time.toLocalTime().toString(QStringLiteral("HH:mm:ss"));
}

QString Scaled(double value, const char* const units[4], const char* byteUnit) {
  int unit = 0;
  while (value >= 1024 && unit < 3) {
    value /= 1024;
    ++unit;
  }
  return unit == 0 ? QStringLiteral("%1 %2").arg(qRound64(value)).arg(QLatin1String(byteUnit))
                   : QStringLiteral("%1 %2").arg(value, 0, 'f', 1).arg(QLatin1String(units[unit]));
}

}  // namespace

ClientStatus ParseClientStatus(const QByteArray& json) {
  ClientStatus status;
  const QJsonObject doc = QJsonDocument::fromJson(json).object();
  const QString state = doc.value(QLatin1String("state")).toString();
  if (state == QLatin1String("connecting")) {
    status.state = ClientStatus::State::connecting;
    return status;
  }
  if (state == QLatin1String("connected")) {
    status.state = ClientStatus::State::connected;
  } else if (state == QLatin1String("reconnecting")) {
    status.state = ClientStatus::State::reconnecting;
  } else {
    status.reason = doc.value(QLatin1String("reason")).toString();
    status.lost = doc.value(QLatin1String("lost")).toBool();
    return status;
  }
  const QJsonArray tunnels = doc.value(QLatin1String("tunnels")).toArray();
  const QJsonObject first = tunnels.first().toObject();
  status.host = QUrl(first.value(QLatin1String("remote")).toString()).host();
  status.since = FromUnixMillis(first.value(QLatin1String("connected_since")));
  for (const QJsonValue& value : tunnels) {
    const QJsonObject tunnel = value.toObject();
    if (tunnel.value(QLatin1String("up")).toBool()) continue;
    status.retry_attempt = tunnel.value(QLatin1String("retry_attempt")).toInt();
    status.next_try = FromUnixMillis(tunnel.value(QLatin1String("next_try")));
    status.last_error = tunnel.value(QLatin1String("last_error")).toString();
    break;
  }
  status.connections = doc.value(QLatin1String("connections")).toArray().size();
  const QJsonObject history = doc.value(QLatin1String("history")).toObject();
  status.up = Series(history.value(QLatin1String("up")));
  status.down = Series(history.value(QLatin1String("down")));
  status.up_rate = RecentMean(status.up);
  status.down_rate = RecentMean(status.down);
  const QJsonObject totals = doc.value(QLatin1String("totals")).toObject();
  status.up_total = totals.value(QLatin1String("bytes_up")).toDouble();
  status.down_total = totals.value(QLatin1String("bytes_down")).toDouble();
  return status;
}

QString StatusLine(const ClientStatus& status) {
  switch (status.state) {
    case ClientStatus::State::stopped:
      if (status.reason.isEmpty()) return QStringLiteral("Stopped");
      return (status.lost ? QStringLiteral("Lost: ") : QStringLiteral("Stopped: ")) +
             status.reason;
    case ClientStatus::State::connecting:
      return QStringLiteral("Connecting...");
    case ClientStatus::State::reconnecting: {
      if (status.retry_attempt == 0) return QStringLiteral("Reconnecting...");
      QString line = QStringLiteral("Reconnecting, attempt %1").arg(status.retry_attempt);
      if (status.next_try.isValid()) line += QStringLiteral(" at ") + Clock(status.next_try);
      if (!status.last_error.isEmpty()) line += QStringLiteral(": ") + status.last_error;
      return line;
    }
    case ClientStatus::State::connected:
      break;
  }
  QString line = QStringLiteral("Connected to %1").arg(status.host);
  if (status.since.isValid()) line += QStringLiteral(" since ") + Clock(status.since);
  return line;
}

QString RateText(double bytesPerSecond) {
  static const char* const kUnits[] = {"B/s", "KiB/s", "MiB/s", "GiB/s"};
  return Scaled(bytesPerSecond, kUnits, "B/s");
}

QString BytesText(double bytes) {
  static const char* const kUnits[] = {"B", "KiB", "MiB", "GiB"};
  return Scaled(bytes, kUnits, "B");
}

QString CountersLine(const ClientStatus& status) {
  if (status.state != ClientStatus::State::connected &&
      status.state != ClientStatus::State::reconnecting) {
    return QString();
  }
  return QStringLiteral("%1 %2, up %3, down %4")
      .arg(status.connections)
      .arg(status.connections == 1 ? QStringLiteral("connection") : QStringLiteral("connections"))
      .arg(RateText(status.up_rate), RateText(status.down_rate));
}

QString TotalsLine(const ClientStatus& status) {
  if (status.state != ClientStatus::State::connected &&
      status.state != ClientStatus::State::reconnecting) {
    return QString();
  }
  return QStringLiteral("total up %1, down %2")
      .arg(BytesText(status.up_total), BytesText(status.down_total));
}

}  // namespace vantrel::desktop
