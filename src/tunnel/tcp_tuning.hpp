// TcpTuning: the TCP options of a tunnel's connection, on both ends.
//
// The tunnel carries many streams in one TCP connection, so what waits in the
// kernel's send queue delays every stream: a small answer queued behind a bulk
// download's megabytes waits for all of them. Only a little unsent data is
// kept in the kernel (TCP_NOTSENT_LOWAT); the rest waits in the writer's
// queue, where the streams take turns. Options the system refuses are left
// as they are. The same option bounds what the kernel holds for each local
// application.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vantrel::tunnel {

// Unsent bytes the kernel may hold for the tunnel's connection: a few round
// trips' worth of batches at wide-area rates, little enough that the writer's
// turns decide the order (see docs/benchmarks.md, "WAN").
inline constexpr std::size_t kNotSentLowWater = 128 * 1024;

// The kernel keeps every segment in the send buffer until it is acknowledged,
// and under loss every segment after a hole until the hole is filled, so over
// a long lossy path a connection stops for want of send buffer before its
// window is full. Autotuning grows the buffer only up to net.ipv4.tcp_wmem's
// largest size (4 MiB on most systems); a program may instead ask for up to
// net.core.wmem_max, which the kernel doubles for its bookkeeping. The tunnel
// carries base64, a third more bytes than the applications' own, over one
// connection, so it asks for kTunnelSendBuffer (see docs/benchmarks.md, "WAN"),
// where that gives more than autotuning would. The buffer is a ceiling, not an
// allocation: what it holds is what is in flight, and the unsent part stays
// at kNotSentLowWater.
inline constexpr std::size_t kTunnelSendBuffer = std::size_t{8} << 20;

// The send buffer to ask for a tunnel's socket, given net.core.wmem_max
// (`most_asked`) and the largest size of net.ipv4.tcp_wmem (`most_autotuned`);
// 0: leave it to autotuning (a fixed buffer would be no larger, or a limit is unknown).
int TunnelSendBuffer(std::size_t most_asked, std::size_t most_autotuned);

// Sets the tunnel socket's low-water mark and, per TunnelSendBuffer with the
// system's limits, its send buffer.
void TuneTunnelSocket(boost::asio::ip::tcp::socket& socket);

// The writer sends its queue in batches, one socket write each, and a message
// queued while a batch is on its way waits for the rest of it: at wide-area
// rates a 1 MiB batch takes ~100 ms to leave, on loopback a millisecond, and
// smaller batches cost bulk rate on fast links (a quarter of it: 0.6x on
// loopback). So a batch holds what the connection sends in kBatchTime at its
// pacing rate, between kLeastBatchBytes and kMostBatchBytes.
inline constexpr std::chrono::microseconds kBatchTime{4000};
inline constexpr std::size_t kLeastBatchBytes = 64 * 1024;
inline constexpr std::size_t kMostBatchBytes = 1024 * 1024;

// The batch for a connection pacing at `pacing_rate` bytes per second (0: unknown).
std::size_t BatchBytes(std::uint64_t pacing_rate);

// A tunnel's connection outlives its downloads, and its congestion control
// carries what it learned in earlier spells into the next one: a rate measured
// while the peer's window was small (its kernel clamps the window while the
// machine's TCP memory is short) or after losses, which the algorithm then
// climbs out of over many seconds, where a new connection would probe the path
// within a few round trips. So when a backlog builds after the writer had none
// for kQuietSpell, and the socket's pacing rate has fallen below
// 1/kCollapsedRate of the highest it had with a backlog before, the writer
// restarts the socket's congestion control, as a new connection's starts. A
// healthy one is left alone: restarting it would send its whole window at a
// start-up rate at once. kRestartBacklog: queued bytes that make a backlog
// (more than a page's small answers).
inline constexpr std::chrono::milliseconds kQuietSpell{500};
inline constexpr std::size_t kRestartBacklog = 256 * 1024;
inline constexpr std::uint64_t kCollapsedRate = 8;

// The pacing rate the socket's congestion control has set, bytes per second; 0
// when the system does not say.
std::uint64_t PacingRate(boost::asio::ip::tcp::socket& socket);

// Restarts the congestion control of a connected TCP socket: switches it to
// another algorithm the system lets any program choose and back to its own,
// which starts that afresh (setting the algorithm it has changes nothing). The
// window in flight is kept. Nothing is changed, and false returned, when the
// socket's own algorithm is not among `allowed` (net.ipv4.
// tcp_allowed_congestion_control: without privileges it could not be set
// back), when no other one is, or when the system refuses the switch.
bool RestartCongestionControl(int fd, std::string_view allowed);
// The same with the system's list of allowed algorithms.
bool RestartCongestionControl(boost::asio::ip::tcp::socket& socket);

// Unsent bytes the kernel may hold for one local application. Bytes an
// application does not take wait in its stream's queue and spill, where the
// flow sees them, instead of in megabytes of kernel buffers (which count against
// the machine's TCP memory); one that reads takes them from its receive
// buffer as fast as before.
inline constexpr std::size_t kApplicationNotSentLowWater = 128 * 1024;

// With many streams on a tunnel, what waits for its turn in the tunnel waits
// in the kernel's receive buffers of the streams' other ends (the client's
// applications, the server's origins). The system's autotuned sizes (megabytes
// each) for thousands of streams would take the machine's TCP memory past its
// pressure threshold, where the kernel drops segments of the tunnel itself; and
// a burst of streams reaches that before the tunnel carries many of them. So
// every new socket, from a tunnel's first stream on, asks for its share of
// kSharedReceiveBytes among the tunnel's streams, at most kMostReceiveBuffer
// and at least kLeastReceiveBuffer (the kernel doubles what is asked, for its
// bookkeeping). A loopback application or origin keeps its full rate with
// the most: the tunnel, not the buffer, sets the pace.
inline constexpr std::size_t kManyStreams = 128;
inline constexpr std::size_t kSharedReceiveBytes = std::size_t{32} << 20;
inline constexpr std::size_t kMostReceiveBuffer = kSharedReceiveBytes / kManyStreams;
inline constexpr std::size_t kLeastReceiveBuffer = 16 * 1024;

// The receive buffer to ask for a socket of one of `streams` streams of a
// tunnel (this one included; 0 counts as 1).
int ReceiveBufferShare(std::size_t streams);

// `streams`: the tunnel's streams, this one included.
void TuneApplicationSocket(boost::asio::ip::tcp::socket& socket, std::size_t streams);

}  // namespace vantrel::tunnel
