/*
 * Checks an error value that carries a message and optionally a cause or a system code. Wrapping
 * builds a chain: the message is composed from the format, while Is and Code look through the
 * wrappers to what lies beneath.
 */
#include "common/error.hpp"

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>

namespace vantrel {
namespace {

TEST(Error, EmptyMeansSuccess) {
  Error ok;
  EXPECT_FALSE(ok);
  EXPECT_EQ(ok.Message(), "");
  EXPECT_FALSE(ok.Cause());
}

// Two errors made from the same text stay different, so a sentinel has to be created once and
// shared to be recognised.
TEST(Error, SentinelsCompareByIdentityNotText) {
  const Error stopped = Error::New("listener stopped");
  const Error lookalike = Error::New("listener stopped");
  EXPECT_TRUE(stopped.Is(stopped));
  EXPECT_FALSE(lookalike.Is(stopped));
  EXPECT_NE(stopped, lookalike);
}

TEST(Error, WrapFormatsTheCauseAndKeepsItRetrievable) {
  const Error cause = Error::New("dial tcp 127.0.0.1:1: connection refused");
  const Error wrapped = Error::Wrap("establishing connection error: %w", cause);
  EXPECT_EQ(wrapped.Message(), "establishing connection error: dial tcp 127.0.0.1:1: connection refused");
  EXPECT_EQ(wrapped.Cause(), cause);
  EXPECT_TRUE(wrapped.Is(cause));
  const Error twice = Error::Wrap("error vpn login: %w", wrapped);
  EXPECT_TRUE(twice.Is(cause));
  // Without %w the format is used as it stands, and the cause's text is not appended.
  EXPECT_EQ(Error::Wrap("no verb here", cause).Message(), "no verb here");
}

TEST(Error, CodeIsFoundAlongTheChain) {
  const Error io = Error::FromCode(boost::asio::error::connection_refused);
  EXPECT_EQ(io.Code(), boost::asio::error::connection_refused);
  EXPECT_EQ(Error::Wrap("tcp accept error: %w", io).Code(), boost::asio::error::connection_refused);
  EXPECT_FALSE(Error::New("x").Code());
}

}  // namespace
}  // namespace vantrel
