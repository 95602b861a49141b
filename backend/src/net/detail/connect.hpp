#pragma once
// The connect step of the HTTP client, apart so that tests can hand it addresses a
// resolver would not give them. Included only by the client and its tests: it brings
// Beast in.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "async/runtime.hpp"

namespace velkin::net::detail {

// Boost 1.81 has as_tuple outside experimental; the experimental alias is deprecated.
inline constexpr auto kAsTuple = boost::asio::as_tuple(boost::asio::use_awaitable);

// Tries each of `endpoints` in order until one accepts; the error is the last attempt's
// (operation_aborted when the socket was closed meanwhile, which also stops the walk).
template <class EndpointSequence>
async::Task<boost::system::error_code> connect_any(boost::beast::tcp_stream& stream,
                                                   const EndpointSequence& endpoints) {
  auto [ec, endpoint] = co_await stream.async_connect(endpoints, kAsTuple);
  (void)endpoint;
  co_return ec;
}

}  // namespace velkin::net::detail
