// What the form shows of a client, read from the control API's status JSON: the state, the
// server and since when it is connected, why it stopped or is being dialled again, the open
// connections, the traffic rates and totals and their recent history; and the texts of the
// status line and the counters.
#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QVector>

namespace vantrel::desktop {

struct ClientStatus {
  enum class State { stopped, connecting, connected, reconnecting };
  State state = State::stopped;
  QString host;     // the server's host (of the first tunnel)
  QDateTime since;  // when the tunnel came up; invalid when unknown
  // Stopped: why the last start failed or the client ended on its own (empty after a stop);
  // `lost` when it had been running.
  QString reason;
  bool lost = false;
  // Reconnecting: the try under way of the first tunnel that is down, when it starts, and why
  // that tunnel went down or its last try failed.
  int retry_attempt = 0;
  QDateTime next_try;
  QString last_error;
  int connections = 0;
  double up_rate = 0;  // bytes per second, the mean of the last few seconds
  double down_rate = 0;
  double up_total = 0;  // bytes since the start
  double down_total = 0;
  QVector<double> up;  // bytes per second, oldest first, up to 5 minutes
  QVector<double> down;

  // Whether a client runs (or starts) on the handle.
  bool running() const { return state != State::stopped; }
};

// How many of the latest seconds the shown rates are the mean of.
inline constexpr int kRateSeconds = 5;

// Reads the status text; anything unreadable counts as stopped.
ClientStatus ParseClientStatus(const QByteArray& json);

// "Stopped", "Stopped: REASON" (a failed start), "Lost: REASON", "Connecting...",
// "Connected to HOST since HH:MM:SS", "Reconnecting..." or
// "Reconnecting, attempt N at HH:MM:SS: LAST ERROR".
QString StatusLine(const ClientStatus& status);
// "2 connections, up 1.5 KiB/s, down 3.0 MiB/s"; empty when not running.
QString CountersLine(const ClientStatus& status);
// "total up 1.2 MiB, down 340.0 MiB"; empty when not running.
QString TotalsLine(const ClientStatus& status);
// A byte rate in B/s, KiB/s, MiB/s or GiB/s.
QString RateText(double bytesPerSecond);
// A byte count in B, KiB, MiB or GiB.
QString BytesText(double bytes);

}  // namespace vantrel::desktop
