// The desktop's proxy settings through gsettings or kwriteconfig, and the state file that keeps
// what they were.
#include "system_proxy.hpp"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSaveFile>
#include <QStandardPaths>

namespace vantrel::desktop {

namespace {

const QString kProxySchema = QStringLiteral("org.gnome.system.proxy");
const QString kKdeFile = QStringLiteral("kioslaverc");
const QString kKdeGroup = QStringLiteral("Proxy Settings");
const QString kStateRelativePath = QStringLiteral("/vantrel/system-proxy.json");
constexpr int kToolLimitMs = 5000;
// Loopback never goes through the proxy.
const QStringList kAlwaysDirect = {QStringLiteral("localhost"), QStringLiteral("127.0.0.0/8"),
                                   QStringLiteral("::1")};

// A GVariant string literal.
QString Quoted(QString text) {
  text.replace(QLatin1Char('\\'), QLatin1String("\\\\"));
  text.replace(QLatin1Char('\''), QLatin1String("\\'"));
  return QLatin1Char('\'') + text + QLatin1Char('\'');
}

QString DesktopName(SystemProxy::Desktop desktop) {
  return desktop == SystemProxy::Desktop::kde ? QStringLiteral("kde") : QStringLiteral("gnome");
}

bool SessionIsKde() {
  for (const QString& entry : qEnvironmentVariable("XDG_CURRENT_DESKTOP").split(QLatin1Char(':'))) {
    if (entry.compare(QLatin1String("KDE"), Qt::CaseInsensitive) == 0) return true;
  }
  return false;
}

// KDE writes a proxy as "scheme://host port".
QString KdeProxy(const char* scheme, const std::optional<std::pair<QString, int>>& address) {
  if (!address) return QString();
  const QString host = address->first.contains(QLatin1Char(':'))
                           ? QLatin1Char('[') + address->first + QLatin1Char(']')
                           : address->first;
  return QStringLiteral("%1://%2 %3").arg(QLatin1String(scheme), host).arg(address->second);
}

}  // namespace

std::optional<QString> SystemProxy::RunTool(const QString& program, const QStringList& arguments) {
  QProcess process;
  process.setProcessChannelMode(QProcess::SeparateChannels);
  process.start(program, arguments);
  if (!process.waitForFinished(kToolLimitMs)) {
    process.kill();
    process.waitForFinished();
    return std::nullopt;
  }
  if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) return std::nullopt;
  return QString::fromUtf8(process.readAllStandardOutput()).trimmed();
}

std::optional<QString> SystemProxy::RunGsettings(const QStringList& arguments) {
  return RunTool(QStringLiteral("gsettings"), arguments);
}

QString SystemProxy::FindInPath(const QString& name) {
  return QStandardPaths::findExecutable(name);
}

QString SystemProxy::StandardStateFile() {
  QString base = qEnvironmentVariable("XDG_STATE_HOME");
  if (base.isEmpty() || QDir::isRelativePath(base)) {
    base = QDir::homePath() + QStringLiteral("/.local/state");
  }
  return base + kStateRelativePath;
}

SystemProxy::SystemProxy(QString stateFile, Runner run, Finder find)
    : state_file_(std::move(stateFile)), run_(std::move(run)), find_(std::move(find)) {
  for (const char* version : {"6", "5"}) {
    const QString write = find_(QStringLiteral("kwriteconfig") + QLatin1String(version));
    const QString read = find_(QStringLiteral("kreadconfig") + QLatin1String(version));
    if (!write.isEmpty() && !read.isEmpty()) {
      kwrite_ = write;
      kread_ = read;
      break;
    }
  }
  const bool kde = !kwrite_.isEmpty();
  bool gnome = false;
  if (!(kde && SessionIsKde()) && !find_(QStringLiteral("gsettings")).isEmpty()) {
    const auto schemas = run_(QStringLiteral("gsettings"), {QStringLiteral("list-schemas")});
    gnome = schemas && schemas->split(QLatin1Char('\n')).contains(kProxySchema);
  }
  desktop_ = gnome ? Desktop::gnome : kde ? Desktop::kde : Desktop::none;
}

SystemProxy::~SystemProxy() {
  if (inUse()) Restore();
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

std::optional<QString> SystemProxy::Read(const Setting& where) const {
  if (desktop_ == Desktop::kde) {
    return run_(kread_, {QStringLiteral("--file"), kKdeFile, QStringLiteral("--group"), where.group,
                         QStringLiteral("--key"), where.key});
  }
  return run_(QStringLiteral("gsettings"), {QStringLiteral("get"), where.group, where.key});
}

bool SystemProxy::Write(const Setting& setting) const {
  if (desktop_ == Desktop::kde) {
    QStringList arguments = {QStringLiteral("--file"),  kKdeFile,
                             QStringLiteral("--group"), setting.group,
                             QStringLiteral("--key"),   setting.key};
    // An empty value was no value: the key goes, as it was before.
    if (setting.value.isEmpty()) arguments << QStringLiteral("--delete");
    // After "--" a value that starts with a dash is still a value.
    arguments << QStringLiteral("--") << setting.value;
    return run_(kwrite_, arguments).has_value();
  }
  return run_(QStringLiteral("gsettings"),
              {QStringLiteral("set"), setting.group, setting.key, setting.value})
      .has_value();
}

std::vector<SystemProxy::Setting> SystemProxy::Changes(const QString& socks5, const QString& http,
                                                       const QStringList& direct) const {
  const auto socks = SplitHostPort(socks5);
  if (!socks) return {};
  std::optional<std::pair<QString, int>> web;
  if (!http.isEmpty()) {
    web = SplitHostPort(http);
    if (!web) return {};
  }
  QStringList bypass = kAlwaysDirect;
  for (const QString& entry : direct) {
    if (!entry.trimmed().isEmpty() && !bypass.contains(entry.trimmed())) {
      bypass << entry.trimmed();
    }
  }
  // The mode last: the desktop switches only once the addresses are in place.
  if (desktop_ == Desktop::kde) {
    return {
        {kKdeGroup, QStringLiteral("socksProxy"), KdeProxy("socks", socks)},
        {kKdeGroup, QStringLiteral("httpProxy"), KdeProxy("http", web)},
        {kKdeGroup, QStringLiteral("httpsProxy"), KdeProxy("http", web)},
        {kKdeGroup, QStringLiteral("NoProxyFor"), bypass.join(QLatin1Char(','))},
        {kKdeGroup, QStringLiteral("Proxy Config Script"), QString()},
        {kKdeGroup, QStringLiteral("ProxyType"), QStringLiteral("1")},
    };
  }
  QStringList quoted;
  for (const QString& entry : bypass) quoted << Quoted(entry);
  std::vector<Setting> changes = {
      {kProxySchema + QStringLiteral(".socks"), QStringLiteral("host"), Quoted(socks->first)},
      {kProxySchema + QStringLiteral(".socks"), QStringLiteral("port"),
       QString::number(socks->second)},
  };
  for (const char* scheme : {".http", ".https"}) {
    const QString schema = kProxySchema + QLatin1String(scheme);
    changes.push_back({schema, QStringLiteral("host"), Quoted(web ? web->first : QString())});
    changes.push_back({schema, QStringLiteral("port"), QString::number(web ? web->second : 0)});
  }
  changes.push_back({kProxySchema, QStringLiteral("ignore-hosts"),
                     QLatin1Char('[') + quoted.join(QStringLiteral(", ")) + QLatin1Char(']')});
  changes.push_back({kProxySchema, QStringLiteral("autoconfig-url"), Quoted(QString())});
  changes.push_back({kProxySchema, QStringLiteral("mode"), Quoted(QStringLiteral("manual"))});
  return changes;
}

bool SystemProxy::SaveState(const std::vector<Setting>& before) const {
  QJsonArray settings;
  for (const Setting& s : before) {
    settings.append(QJsonObject{{QStringLiteral("group"), s.group},
                                {QStringLiteral("key"), s.key},
                                {QStringLiteral("value"), s.value}});
  }
  const QJsonObject doc{{QStringLiteral("desktop"), DesktopName(desktop_)},
                        {QStringLiteral("settings"), settings}};
  if (!QDir().mkpath(QFileInfo(state_file_).absolutePath())) return false;
  QSaveFile file(state_file_);
  if (!file.open(QIODevice::WriteOnly)) return false;
  file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
  file.write(QJsonDocument(doc).toJson());
  return file.commit();
}

bool SystemProxy::PutBack(const std::vector<Setting>& saved) const {
  bool ok = true;
  // The mode first: the desktop stops using the client before its addresses go.
  for (auto it = saved.rbegin(); it != saved.rend(); ++it) ok = Write(*it) && ok;
  if (desktop_ == Desktop::kde) TellKde();
  return ok;
}

void SystemProxy::TellKde() const {
  // Running KDE programs read kioslaverc again on this message; without a session bus there is
  // nobody to tell.
  const QString send = find_(QStringLiteral("dbus-send"));
  if (send.isEmpty()) return;
  run_(send, {QStringLiteral("--type=signal"), QStringLiteral("/KIO/Scheduler"),
              QStringLiteral("org.kde.KIO.Scheduler.reparseSlaveConfiguration"),
              QStringLiteral("string:")});
}

bool SystemProxy::Use(const QString& socks5, const QString& http, const QStringList& direct) {
  if (!Available()) return false;
  const std::vector<Setting> changes = Changes(socks5, http, direct);
  if (changes.empty()) return false;
  if (saved_.empty()) {
    auto lock = std::make_unique<QLockFile>(state_file_ + QStringLiteral(".lock"));
    lock->setStaleLockTime(0);  // only a lock whose process is gone is stale
    if (!QDir().mkpath(QFileInfo(state_file_).absolutePath()) || !lock->tryLock(0)) {
      qWarning("vantrel: the desktop's proxy settings are held by another running vantrel");
      return false;
    }
    // Left by a run that was killed: those are the user's own values, the present ones its.
    if (QFile::exists(state_file_) && !RecoverHeld()) return false;
    std::vector<Setting> before;
    for (const Setting& change : changes) {
      const auto now = Read(change);
      if (!now) return false;
      before.push_back({change.group, change.key, *now});
    }
    if (!SaveState(before)) {
      qWarning("vantrel: cannot write %s; the proxy settings are left alone",
               qPrintable(state_file_));
      return false;
    }
    saved_ = std::move(before);
    lock_ = std::move(lock);
  }
  for (const Setting& change : changes) {
    if (!Write(change)) {
      Restore();
      return false;
    }
  }
  if (desktop_ == Desktop::kde) TellKde();
  return true;
}

bool SystemProxy::Restore() {
  if (saved_.empty()) return true;
  const bool ok = PutBack(saved_);
  saved_.clear();
  // A restore that failed keeps the file, for the next run to try again.
  if (ok) QFile::remove(state_file_);
  lock_.reset();
  return ok;
}

bool SystemProxy::RecoverLeftover() {
  if (inUse() || !QFile::exists(state_file_)) return false;
  QLockFile lock(state_file_ + QStringLiteral(".lock"));
  lock.setStaleLockTime(0);
  if (!lock.tryLock(0)) return false;  // a running instance uses them
  return RecoverHeld();
}

bool SystemProxy::RecoverHeld() {
  QFile file(state_file_);
  if (!file.open(QIODevice::ReadOnly)) return false;
  const QJsonObject doc = QJsonDocument::fromJson(file.readAll()).object();
  file.close();
  const QJsonArray settings = doc.value(QLatin1String("settings")).toArray();
  if (settings.isEmpty() ||
      doc.value(QLatin1String("desktop")).toString() != DesktopName(desktop_) || !Available()) {
    qWarning("vantrel: cannot put back the proxy settings kept in %s", qPrintable(state_file_));
    return false;
  }
  std::vector<Setting> saved;
  for (const QJsonValue& value : settings) {
    const QJsonObject s = value.toObject();
    saved.push_back({s.value(QLatin1String("group")).toString(),
                     s.value(QLatin1String("key")).toString(),
                     s.value(QLatin1String("value")).toString()});
  }
  if (!PutBack(saved)) return false;
  QFile::remove(state_file_);
  return true;
}

}  // namespace vantrel::desktop
