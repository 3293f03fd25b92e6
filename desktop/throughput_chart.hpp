// A small painted chart of the client's throughput: the last five minutes of bytes per second,
// up and down, scaled to the larger peak, which its corner shows in MiB/s ("peak 1.25 MiB/s").
#pragma once

#include <QVector>
#include <QWidget>

namespace vantrel::desktop {

class ThroughputChart : public QWidget {
  Q_OBJECT

 public:
  explicit ThroughputChart(QWidget* parent = nullptr);

  // The series to draw, oldest first; repaints.
  void setSeries(const QVector<double>& up, const QVector<double>& down);
  const QVector<double>& up() const { return up_; }
  const QVector<double>& down() const { return down_; }
  // The scale: the peak of the window.
  QString scaleText() const;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QVector<double> up_;
  QVector<double> down_;
};

}  // namespace vantrel::desktop
