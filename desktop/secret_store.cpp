// SessionSecretStore: QtKeychain's jobs, each waited for in a local event loop (they are short
// D-Bus calls made at launch and at exit).
#include "secret_store.hpp"

#include <qt6keychain/keychain.h>

#include <QEventLoop>

namespace vantrel::desktop {

namespace {

const QString kService = QStringLiteral("vantrel-desktop");

// Runs `job` to its end and gives its error.
QKeychain::Error Finish(QKeychain::Job& job) {
  job.setAutoDelete(false);
  QEventLoop loop;
  QObject::connect(&job, &QKeychain::Job::finished, &loop, &QEventLoop::quit);
  job.start();
  loop.exec();
  return job.error();
}

class KeychainStore final : public SecretStore {
 public:
  KeychainStore() {
    // A read of a key never written answers "not found" from a working store.
    QKeychain::ReadPasswordJob probe(kService);
    probe.setKey(QLatin1String(kSecretConnectionKey));
    const QKeychain::Error error = Finish(probe);
    available_ = error == QKeychain::NoError || error == QKeychain::EntryNotFound;
  }

  bool Available() const override { return available_; }

  std::optional<QString> Read(const QString& name) override {
    if (!available_) {
      return std::nullopt;
    }
    QKeychain::ReadPasswordJob job(kService);
    job.setKey(name);
    if (Finish(job) != QKeychain::NoError) {
      return std::nullopt;
    }
    return job.textData();
  }

  bool Write(const QString& name, const QString& value) override {
    if (!available_) {
      return false;
    }
    if (value.isEmpty()) {
      QKeychain::DeletePasswordJob job(kService);
      job.setKey(name);
      const QKeychain::Error error = Finish(job);
      return error == QKeychain::NoError || error == QKeychain::EntryNotFound;
    }
    QKeychain::WritePasswordJob job(kService);
    job.setKey(name);
    job.setTextData(value);
    return Finish(job) == QKeychain::NoError;
  }

 private:
  bool available_ = false;
};

}  // namespace

std::unique_ptr<SecretStore> SessionSecretStore() { return std::make_unique<KeychainStore>(); }

}  // namespace vantrel::desktop
