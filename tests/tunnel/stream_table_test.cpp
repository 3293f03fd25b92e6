// The multiplexer's bookkeeping, stepped by hand without sockets: the stream
// table, the streams' inbound queues and ends, and the writer's queue.
#include "tunnel/stream.hpp"

#include <gtest/gtest.h>

#include "tunnel/outbound_queue.hpp"

#include <boost/asio/io_context.hpp>

#include <algorithm>

namespace vantrel::tunnel {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Only byte 19 varies, so small numbers give distinct ids that a test can rebuild at will: Id(1)
// made twice names the same stream.
ConnId Id(std::uint8_t n) {
  ConnId::Bytes b{};
  b[19] = n;
  return ConnId(b);
}

std::vector<std::uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

// Joins the queued pieces without consuming them, so a test may look as often as it likes. The
// array has 16 slots, so a test must keep no more pieces than that queued to see everything.
std::string Inbound(const Stream& s) {
  std::array<asio::const_buffer, 16> pieces;
  const std::size_t n = s.InboundBuffers(pieces);
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out.append(static_cast<const char*>(pieces[i].data()), pieces[i].size());
  return out;
}

class StreamTableTest : public ::testing::Test {
 protected:
  // The table and the test share ownership, so a test can still inspect a stream after the table
  // has removed it.
  std::shared_ptr<Stream> Add(std::uint8_t n, bool go_ahead = false) {
    auto s = std::make_shared<Stream>(Id(n), "target-" + std::to_string(n), io_.get_executor(), go_ahead);
    table_.Add(s);
    return s;
  }

  asio::io_context io_;
  StreamTable table_;
};

TEST_F(StreamTableTest, RegistersFindsByIdAndForgetsRemovedStreams) {
  auto a = Add(1);
  auto b = Add(2);
  EXPECT_EQ(table_.Size(), 2u);
  EXPECT_EQ(table_.Find(Id(1)), a.get());
  EXPECT_EQ(table_.Find(Id(2)), b.get());
  EXPECT_EQ(table_.Find(Id(3)), nullptr);
  table_.Remove(Id(1));
  table_.Remove(Id(1));  // absent ids are fine
  EXPECT_EQ(table_.Find(Id(1)), nullptr);
  EXPECT_EQ(table_.Size(), 1u);
  // Removed, it is still held while its application is owed bytes.
  EXPECT_EQ(table_.Held(Id(1)), a);
  EXPECT_EQ(table_.All().size(), 2u);
  table_.Forget(Id(1));
  table_.Forget(Id(2));
  EXPECT_EQ(table_.Held(Id(1)), nullptr);
  EXPECT_EQ(table_.Held(Id(2)), nullptr);
  EXPECT_TRUE(table_.All().empty());
}

TEST_F(StreamTableTest, BytesOfOneStreamLeaveInOrderAcrossPiecesAndPartialTakes) {
  auto s = Add(1);
  table_.Push(*s, Bytes("abc"));
  table_.Push(*s, Bytes("de"));
  table_.Push(*s, Bytes("fgh"));
  EXPECT_EQ(Inbound(*s), "abcdefgh");
  table_.Consume(*s, 2);
  EXPECT_EQ(Inbound(*s), "cdefgh");
  table_.Consume(*s, 3);  // across a piece boundary
  EXPECT_EQ(Inbound(*s), "fgh");
  EXPECT_EQ(s->InboundBytes(), 3u);
  EXPECT_EQ(table_.Buffered(), 3u);
  table_.Consume(*s, 3);
  EXPECT_FALSE(s->HasInbound());
  EXPECT_EQ(table_.Buffered(), 0u);
}

TEST_F(StreamTableTest, DiscardingAStreamGivesItsMemoryBack) {
  auto a = Add(1);
  auto b = Add(2);
  table_.Push(*a, Bytes("123456"));
  table_.Push(*b, Bytes("1234567"));
  a->spill().unwritten.push_back(Bytes("on its way to disk"));
  EXPECT_EQ(table_.Buffered(), 13u);
  EXPECT_EQ(table_.PeakBuffered(), 13u);
  table_.Discard(*a);
  EXPECT_EQ(table_.Buffered(), 7u);
  EXPECT_FALSE(a->HasInbound());
  EXPECT_TRUE(a->spill().unwritten.empty());
  EXPECT_EQ(Inbound(*b), "1234567");
}

TEST_F(StreamTableTest, TheFirstEndWinsAndSaysWhetherQueuedBytesAreStillDelivered) {
  struct Row {
    StreamEnd first;
    bool drains;
  };
  const Row rows[] = {{StreamEnd::app_closed, true},     {StreamEnd::server_finished, true},
                      {StreamEnd::tunnel_lost, true},    {StreamEnd::stopped, true},
                      {StreamEnd::bad_message, true},    {StreamEnd::app_failed, false},
                      {StreamEnd::stalled, false}};
  std::uint8_t n = 0;
  for (const Row& row : rows) {
    auto s = Add(++n);
    EXPECT_FALSE(s->ended());
    s->End(row.first, make_error_code(asio::error::broken_pipe));
    s->End(StreamEnd::server_finished);
    EXPECT_EQ(s->end(), row.first);
    EXPECT_EQ(s->Drains(), row.drains);
    EXPECT_EQ(s->download_stopped(), !row.drains);
    EXPECT_FALSE(s->cut());
    // A cut after an orderly end keeps the reason but drops what is still owed.
    s->Cut(StreamEnd::stalled);
    EXPECT_EQ(s->end(), row.first);
    EXPECT_TRUE(s->cut());
    EXPECT_FALSE(s->Drains());
    EXPECT_TRUE(s->download_stopped());
  }
}

TEST_F(StreamTableTest, OnlyTheFirstGoAheadIsKeptAndNoneAfterItWasTaken) {
  auto s = Add(1, true);
  EXPECT_TRUE(s->OfferGoAhead(1));
  EXPECT_FALSE(s->OfferGoAhead(2));
  EXPECT_EQ(s->go_ahead(), 1);
  auto late = Add(2, true);
  // Taking closes the slot even when nothing was offered, so a late offer is refused and no value
  // appears.
  late->TakeGoAhead();
  EXPECT_FALSE(late->OfferGoAhead(1));
  EXPECT_FALSE(late->go_ahead());
}

// The texts of the next batch the writer would take.
std::vector<std::string> Turns(OutboundQueue& q, std::size_t turn_bytes, std::size_t batch_bytes) {
  std::vector<Outgoing> batch;
  q.TakeTurns(batch, turn_bytes, batch_bytes);
  std::vector<std::string> texts;
  for (const auto& m : batch) texts.push_back(m.text);
  return texts;
}

TEST(OutboundQueue, KeepsEachStreamsOrderAndDropsOnlyTheEndedStreamsPayload) {
  OutboundQueue q;
  q.Push({Id(1), false, "est1"});
  q.Push({Id(1), true, "data1a"});
  q.Push({Id(2), true, "data2"});
  q.Push({{}, false, "beat"});
  q.Push({Id(1), true, "data1b"});
  q.Push({Id(1), false, "finish1"});
  EXPECT_EQ(q.Bytes(), 4u + 6 + 5 + 4 + 6 + 7);
  EXPECT_EQ(q.DropPayload(Id(1)), 2u);
  EXPECT_EQ(q.DropPayload(Id(3)), 0u);
  EXPECT_EQ(q.Bytes(), 4u + 5 + 4 + 7);
  EXPECT_EQ(q.Size(), 4u);
  // Large bounds: every stream's messages in one turn, streams in order of arrival.
  EXPECT_EQ(Turns(q, 1 << 20, 1 << 20),
            (std::vector<std::string>{"est1", "finish1", "data2", "beat"}));
  EXPECT_TRUE(q.Empty());
  EXPECT_EQ(q.Bytes(), 0u);
  // A stream whose every message was dropped leaves the line.
  q.Push({Id(4), true, "data4"});
  q.Push({Id(5), false, "est5"});
  EXPECT_EQ(q.DropPayload(Id(4)), 1u);
  EXPECT_EQ(Turns(q, 1 << 20, 1 << 20), (std::vector<std::string>{"est5"}));
  EXPECT_TRUE(q.Empty());
}

// A bulk stream and a smaller one, stepped batch by batch.
TEST(OutboundQueue, StreamsTakeTurnsBoundedByTheTurnAndTheBatch) {
  const std::string pad(8, '.');  // every message: 10 bytes
  struct Case {
    std::size_t turn, batch;
    std::vector<std::vector<std::string>> batches;  // what each TakeTurns gives
  };
  const std::vector<Case> cases = {
      // One message per turn (a turn never splits a message, and always takes one).
      {5, 1 << 20, {{"B1", "s1", "B2", "s2", "B3", "B4"}}},
      {10, 1 << 20, {{"B1", "s1", "B2", "s2", "B3", "B4"}}},
      // Two bulk messages per turn.
      {20, 1 << 20, {{"B1", "B2", "s1", "s2", "B3", "B4"}}},
      // Batches end once they hold the batch bound; the next batch goes on with the next stream.
      {10, 12, {{"B1", "s1"}, {"B2", "s2"}, {"B3", "B4"}}},
      {10, 10, {{"B1"}, {"s1"}, {"B2"}, {"s2"}, {"B3"}, {"B4"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("turn " + std::to_string(c.turn) + ", batch " + std::to_string(c.batch));
    OutboundQueue q;
    for (int i = 1; i <= 4; ++i) q.Push({Id(1), true, "B" + std::to_string(i) + pad});
    q.Push({Id(2), false, "s1" + pad});
    q.Push({Id(2), false, "s2" + pad});
    std::vector<std::vector<std::string>> got;
    while (!q.Empty()) {
      auto texts = Turns(q, c.turn, c.batch);
      for (auto& t : texts) t = t.substr(0, 2);
      got.push_back(texts);
    }
    EXPECT_EQ(got, c.batches);
    EXPECT_EQ(q.Bytes(), 0u);
  }
}

// A message queued while a bulk stream holds far more waits for at most one turn of it.
TEST(OutboundQueue, ALateSmallMessageWaitsForOneTurnOfEachOtherStream) {
  OutboundQueue q;
  for (int i = 0; i < 100; ++i) {
    q.Push({Id(1), true, std::string(1000, 'a')});
    q.Push({Id(2), true, std::string(1000, 'b')});
  }
  std::vector<Outgoing> batch;
  q.TakeTurns(batch, 2000, 4000);  // the writer is under way
  batch.clear();
  q.Push({Id(3), false, "small"});
  q.TakeTurns(batch, 2000, 1 << 20);
  std::size_t before = 0;
  while (batch[before].text != "small") before += 1;
  EXPECT_EQ(before, 4u);  // two of stream 1, two of stream 2
}

}  // namespace
}  // namespace vantrel::tunnel
