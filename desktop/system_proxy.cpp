// GNOME proxy settings through gsettings.
#include "system_proxy.hpp"

#include <QProcess>

namespace vantrel::desktop {

namespace {

const QString kProxySchema = QStringLiteral("org.gnome.system.proxy");
constexpr int kGsettingsLimitMs = 5000;

// A GVariant string literal.
QString Quoted(QString text) {
  text.replace(QLatin1Char('\\'), QLatin1String("\\\\"));
  text.replace(QLatin1Char('\''), QLatin1String("\\'"));
  return QLatin1Char('\'') + text + QLatin1Char('\'');
}

}  // namespace

std::optional<QString> SystemProxy::RunGsettings(const QStringList& arguments) {
  QProcess process;
  process.setProcessChannelMode(QProcess::SeparateChannels);
  process.start(QStringLiteral("gsettings"), arguments);
  if (!process.waitForFinished(kGsettingsLimitMs)) {
    process.kill();
    process.waitForFinished();
    return std::nullopt;
  }
  if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) return std::nullopt;
  return QString::fromUtf8(process.readAllStandardOutput()).trimmed();
}

SystemProxy::SystemProxy(Runner run) : run_(std::move(run)) {}

bool SystemProxy::Available() const {
  const auto schemas = run_({QStringLiteral("list-schemas")});
  return schemas && schemas->split(QLatin1Char('\n')).contains(kProxySchema);
}

std::optional<std::pair<QString, int>> SplitHostPort(const QString& address) {
  const qsizetype colon = address.lastIndexOf(QLatin1Char(':'));
  if (colon < 0) return std::nullopt;
  QString host = address.left(colon);
  bool ok = false;
  const int port = address.mid(colon + 1).toInt(&ok);
  if (!ok || port <= 0 || port > 65535) return std::nullopt;
  if (host.startsWith(QLatin1Char('[')) && host.endsWith(QLatin1Char(']'))) {
    host = host.mid(1, host.size() - 2);
  }
  if (host.isEmpty() || host == QLatin1String("0.0.0.0") || host == QLatin1String("::")) {
    host = QStringLiteral("127.0.0.1");
  }
  return std::pair{host, port};
}

bool SystemProxy::Use(const QString& socks5, const QString& http) {
  const auto socks = SplitHostPort(socks5);
  if (!socks) return false;
  std::optional<std::pair<QString, int>> web;
  if (!http.isEmpty()) {
    web = SplitHostPort(http);
    if (!web) return false;
  }
  std::vector<std::pair<Key, QString>> changes = {
      {{kProxySchema + QStringLiteral(".socks"), QStringLiteral("host")}, Quoted(socks->first)},
      {{kProxySchema + QStringLiteral(".socks"), QStringLiteral("port")},
       QString::number(socks->second)},
  };
  for (const char* scheme : {".http", ".https"}) {
    const QString schema = kProxySchema + QLatin1String(scheme);
    changes.push_back({{schema, QStringLiteral("host")}, Quoted(web ? web->first : QString())});
    changes.push_back({{schema, QStringLiteral("port")}, QString::number(web ? web->second : 0)});
  }
  // The mode last: the desktop switches only once the addresses are in place.
  changes.push_back({{kProxySchema, QStringLiteral("mode")}, Quoted(QStringLiteral("manual"))});

  if (saved_.empty()) {
    std::vector<std::pair<Key, QString>> before;
    for (const auto& [key, value] : changes) {
      const auto now = run_({QStringLiteral("get"), key.schema, key.key});
      if (!now) return false;
      before.push_back({key, *now});
    }
    saved_ = std::move(before);
  }
  for (const auto& [key, value] : changes) {
    if (!run_({QStringLiteral("set"), key.schema, key.key, value})) {
      Restore();
      return false;
    }
  }
  return true;
}

bool SystemProxy::Restore() {
  bool ok = true;
  // The mode first: the desktop stops using the client before its addresses go.
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    ok = run_({QStringLiteral("set"), it->first.schema, it->first.key, it->second}).has_value() &&
         ok;
  }
  saved_.clear();
  return ok;
}

}  // namespace vantrel::desktop
