// What the form shows of a running client, read from the control API's status JSON: the state,
// the server and since when it is connected, the open connections, the traffic rates and their
// recent history; and the texts of the status line and the counters.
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
  int connections = 0;
  double upRate = 0;  // bytes per second in the last second
  double downRate = 0;
  QVector<double> up;  // bytes per second, oldest first, up to 5 minutes
  QVector<double> down;
};

// Reads StatusJsonWrapper's text; anything unreadable counts as stopped.
ClientStatus ParseClientStatus(const QByteArray& json);

// "Stopped", "Connecting...", "Connected to HOST since HH:MM:SS", "Reconnecting...".
QString StatusLine(const ClientStatus& status);
// "2 connections, up 1.5 KiB/s, down 3.0 MiB/s"; empty when stopped.
QString CountersLine(const ClientStatus& status);
// A byte rate in B/s, KiB/s, MiB/s or GiB/s.
QString RateText(double bytesPerSecond);

}  // namespace vantrel::desktop
