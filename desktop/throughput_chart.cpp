// ThroughputChart's painting.
#include "throughput_chart.hpp"

#include <QPainter>
#include <QPainterPath>

#include <algorithm>

namespace vantrel::desktop {

namespace {

constexpr int kPoints = 300;  // one a second for five minutes
constexpr int kHeight = 64;
const QColor kUpColor(0xd9, 0x48, 0x0f);
const QColor kDownColor(0x19, 0x71, 0xc2);

}  // namespace

ThroughputChart::ThroughputChart(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("throughputChart"));
  setFixedHeight(kHeight);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void ThroughputChart::setSeries(const QVector<double>& up, const QVector<double>& down) {
  up_ = up;
  down_ = down;
  update();
}

namespace {

double Peak(const QVector<double>& up, const QVector<double>& down) {
  double peak = 0;
  for (const auto* series : {&up, &down}) {
    for (double v : *series) peak = std::max(peak, v);
  }
  return peak;
}

}  // namespace

QString ThroughputChart::scaleText() const {
  return QStringLiteral("peak %1 MiB/s").arg(Peak(up_, down_) / (1024.0 * 1024.0), 0, 'f', 2);
}

void ThroughputChart::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QRectF area = QRectF(rect()).adjusted(1, 1, -1, -1);
  p.fillRect(area, palette().base());
  p.setPen(palette().mid().color());
  p.drawRect(area);
  const double peak = std::max(1.0, Peak(up_, down_));
  QFont small = font();
  small.setPointSizeF(small.pointSizeF() * 0.8);
  p.setFont(small);
  p.setPen(palette().placeholderText().color());
  p.drawText(area.adjusted(4, 2, -4, -2), Qt::AlignTop | Qt::AlignLeft, scaleText());
  const double step = area.width() / (kPoints - 1);
  for (const auto& [series, color] : {std::pair{&down_, kDownColor}, std::pair{&up_, kUpColor}}) {
    if (series->size() < 2) continue;
    QPainterPath path;
    const int n = static_cast<int>(series->size());
    for (int i = 0; i < n; ++i) {
      const QPointF point(area.right() - (n - 1 - i) * step,
                          area.bottom() - (*series)[i] / peak * (area.height() - 4));
      if (i == 0) {
        path.moveTo(point);
      } else {
        path.lineTo(point);
      }
    }
    p.setPen(QPen(color, 1.5));
    p.drawPath(path);
  }
}

}  // namespace vantrel::desktop
