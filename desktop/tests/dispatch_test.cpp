// Background jobs and their main-thread updates, including a form closed mid-job.
#include "dispatch.hpp"

#include <QCoreApplication>
#include <QTest>
#include <QThread>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>

using vantrel::desktop::Dispatcher;

namespace {

// Drives a Dispatcher through the normal path and two early closings, using a probe to see when
// the job is let go. The job lambda holds a shared ExitProbe, and each test drops its own
// reference after Run, so the probe's destructor fires once the job's last copy is gone. Waits on
// futures are bounded by this limit, so a stuck job fails the test instead of hanging it.
constexpr auto kBound = std::chrono::seconds(10);

// Captured by a job: destroyed when the job's thread ends, which it reports.
struct ExitProbe {
  std::promise<void> exited;
  std::function<void()> at_exit;
  ~ExitProbe() {
    if (at_exit) {
      at_exit();
    }
    exited.set_value();
  }
};

}  // namespace

class DispatchTest : public QObject {
  Q_OBJECT

 private slots:
  void updateRunsOnTheMainThreadWhileTheJobThreadWaits() {
    QObject context;
    Dispatcher dispatcher(&context);
    std::atomic<bool> updateFinished{false};
    std::atomic<bool> jobOnMainThread{true};
    std::atomic<bool> threadOutlivedUpdate{false};
    QThread* updateThread = nullptr;
    QString received;
    auto probe = std::make_shared<ExitProbe>();
    probe->at_exit = [&] { threadOutlivedUpdate = updateFinished.load(); };
    std::future<void> exited = probe->exited.get_future();

    dispatcher.Run(
        [&jobOnMainThread, probe] {
          jobOnMainThread = QThread::currentThread() == QCoreApplication::instance()->thread();
          return QString("result");
        },
        [&](const QString& text) {
          updateThread = QThread::currentThread();
          received = text;
          updateFinished = true;
        });
    probe.reset();

    QTRY_VERIFY(updateFinished);
    QCOMPARE(received, QString("result"));
    QCOMPARE(updateThread, QCoreApplication::instance()->thread());
    QVERIFY(!jobOnMainThread);
    QCOMPARE(exited.wait_for(kBound), std::future_status::ready);
    QVERIFY(threadOutlivedUpdate);
  }

  void closingReleasesAJobWaitingForItsUpdate() {
    QObject context;
    auto dispatcher = std::make_unique<Dispatcher>(&context);
    bool updated = false;
    auto jobDone = std::make_shared<std::promise<void>>();
    std::future<void> jobDoneFuture = jobDone->get_future();
    auto probe = std::make_shared<ExitProbe>();
    std::future<void> exited = probe->exited.get_future();

    dispatcher->Run(
        [jobDone, probe] {
          jobDone->set_value();
          return QString("late");
        },
        [&](const QString&) { updated = true; });
    probe.reset();
    // The main thread processes no events here, so the update cannot have run yet.
    QCOMPARE(jobDoneFuture.wait_for(kBound), std::future_status::ready);
    // The job has returned its text but the update is still undelivered, so the dispatcher goes
    // away between the two.
    dispatcher.reset();

    QCOMPARE(exited.wait_for(kBound), std::future_status::ready);
    // Gives any update still queued its chance to run; without this, `updated` could be false
    // merely because no events were processed.
    QCoreApplication::processEvents();
    QVERIFY(!updated);
  }

  void closingDuringTheJobDropsItsUpdate() {
    QObject context;
    auto dispatcher = std::make_unique<Dispatcher>(&context);
    bool updated = false;
    std::promise<void> release;
    // A shared_future can be copied along with the lambda, which a plain std::future cannot.
    std::shared_future<void> released = release.get_future().share();
    auto probe = std::make_shared<ExitProbe>();
    std::future<void> exited = probe->exited.get_future();

    dispatcher->Run(
        [released, probe] {
          released.wait_for(kBound);
          return QString("late");
        },
        [&](const QString&) { updated = true; });
    probe.reset();
    // Closing comes before the release, so the job returns "late" when its dispatcher is already
    // gone.
    dispatcher.reset();
    release.set_value();

    QCOMPARE(exited.wait_for(kBound), std::future_status::ready);
    QCoreApplication::processEvents();
    QVERIFY(!updated);
  }
};

QTEST_GUILESS_MAIN(DispatchTest)
#include "dispatch_test.moc"
