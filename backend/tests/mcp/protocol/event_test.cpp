#include "mcp/protocol/detail/event.hpp"

#include <gtest/gtest.h>

#include <future>
#include <memory>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

namespace velkin::mcp::protocol::detail {
namespace {

using namespace std::chrono_literals;

// A waiter woken by `set` keeps its cancellation handler in its slot until it resumes; the
// event may be gone by then (a transport dropped as its stream ended) and a cancellation
// emitted meanwhile must not reach into it.
TEST(Event, ACancellationAfterTheEventIsGoneFindsNothingToDo) {
  async::Runtime runtime(2, 1);
  auto strand = boost::asio::make_strand(runtime.executor());
  boost::asio::cancellation_signal signal;
  auto event = std::make_unique<Event>();
  std::promise<void> resumed;
  auto waiter = [](Event& e, std::promise<void>& done) -> async::Task<void> {
    co_await e.wait();
    done.set_value();
  };
  boost::asio::co_spawn(strand, waiter(*event, resumed),
                        boost::asio::bind_cancellation_slot(signal.slot(), boost::asio::detached));
  // After the waiter has suspended (same strand, later turn): wake it, drop the event, cancel.
  boost::asio::post(strand, [&] {
    event->set();
    event.reset();
    signal.emit(boost::asio::cancellation_type::terminal);
  });
  ASSERT_EQ(resumed.get_future().wait_for(10s), std::future_status::ready);
  // The coroutine's completion runs on the strand too: let it finish before the signal goes.
  std::promise<void> drained;
  boost::asio::post(strand, [&] { drained.set_value(); });
  ASSERT_EQ(drained.get_future().wait_for(10s), std::future_status::ready);
}

}  // namespace
}  // namespace velkin::mcp::protocol::detail
