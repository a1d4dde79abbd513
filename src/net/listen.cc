#include "net/listen.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <memory>

#include <fmt/format.h>

#include <boost/asio/ip/v6_only.hpp>
#include <charconv>
#include <string>

#include "base/result.h"

namespace rampart::net {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

Status Fail(std::string_view address, std::string_view op, const boost::system::error_code& ec) {
  return Status::Unavailable(fmt::format("listen tcp {}: {}: {}", address, op, ec.message()));
}

// `address` only names the listener in error texts.
Status OpenAndBind(tcp::acceptor& acceptor, const tcp::endpoint& endpoint, std::string_view address) {
  boost::system::error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  if (ec) return Fail(address, "socket", ec);
  // On Linux this lets a restarted process bind its port while old connections still linger in
  // TIME_WAIT.
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  // With v6_only off, an IPv6 wildcard socket also takes IPv4 peers. The option has to be set
  // before bind.
  if (endpoint.protocol() == tcp::v6()) acceptor.set_option(asio::ip::v6_only(false), ec);
  acceptor.bind(endpoint, ec);
  if (ec) {
    // An acceptor that is already open cannot be opened again, so it must be closed here for the
    // IPv4 attempt in ListenOnAddress to reuse it.
    acceptor.close();
    return Fail(address, "bind", ec);
  }
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    acceptor.close();
    return Fail(address, "listen", ec);
  }
  return Status::Ok();
}

// What a failed accept means for an accept loop: the listener was closed (stop
// looping), a passing shortage of descriptors or memory or an aborted peer
// (try again shortly), or a lasting failure (end serving with it).
enum class AcceptFailure { kStopped, kRetrySoon, kFatal };

AcceptFailure ClassifyAcceptFailure(const boost::system::error_code& ec,
                                    const boost::asio::ip::tcp::acceptor& acceptor) {
  namespace error = boost::asio::error;
  // Closing the acceptor cancels the pending accept with operation_aborted. The is_open test
  // covers an accept that fails with another code because the acceptor is already closed, so this
  // check comes before the others.
  if (ec == error::operation_aborted || !acceptor.is_open()) return AcceptFailure::kStopped;
  if (ec == error::no_descriptors || ec == error::no_buffer_space || ec == error::no_memory ||
      ec == error::connection_aborted) {
    return AcceptFailure::kRetrySoon;
  }
  return AcceptFailure::kFatal;
}

// Runs `retry` on the acceptor's executor after a short pause.
void RetryAcceptSoon(boost::asio::ip::tcp::acceptor& acceptor, std::function<void()> retry) {
  // The handler holds the timer's shared_ptr, which keeps it alive until it fires; destroying it
  // earlier would cancel the wait. If the acceptor is closed during the pause, the retried accept
  // fails and is classified as kStopped.
  auto timer = std::make_shared<boost::asio::steady_timer>(acceptor.get_executor(), std::chrono::milliseconds(50));
  timer->async_wait([timer, retry = std::move(retry)](const boost::system::error_code&) { retry(); });
}

}  // namespace

std::optional<uint16_t> ParsePort(std::string_view port) {
  if (port.empty()) return 0;
  unsigned number = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
  if (ec != std::errc() || end != port.data() + port.size() || number > 65535) return std::nullopt;
  return static_cast<uint16_t>(number);
}

bool IsIPAddress(std::string_view bind) {
  boost::system::error_code ec;
  asio::ip::make_address(std::string(bind), ec);
  return !ec;
}

Status CheckListenAddress(std::string_view bind, std::string_view port) {
  if (!ParsePort(port)) {
    return Status::InvalidArgument(fmt::format("listen tcp {}: unknown port", ListenAddressText(bind, port)));
  }
  if (!bind.empty() && !IsIPAddress(bind)) {
    return Status::InvalidArgument(fmt::format("listen tcp {}: not an IP address", ListenAddressText(bind, port)));
  }
  return Status::Ok();
}

Status ListenOnAddress(tcp::acceptor& acceptor, std::string_view bind, std::string_view port) {
  RETURN_IF_ERROR(CheckListenAddress(bind, port));
  const std::string address = ListenAddressText(bind, port);
  const uint16_t p = *ParsePort(port);
  if (!bind.empty()) {
    return OpenAndBind(acceptor, tcp::endpoint(asio::ip::make_address(std::string(bind)), p), address);
  }
  // Dual-stack first; a host without IPv6 gets the IPv4 listener.
  if (OpenAndBind(acceptor, tcp::endpoint(tcp::v6(), p), address).ok()) return Status::Ok();
  return OpenAndBind(acceptor, tcp::endpoint(tcp::v4(), p), address);
}

std::string ListenAddressText(std::string_view bind, std::string_view port) {
  if (bind.empty()) return fmt::format(":{}", port);
  // Only an IPv6 literal contains a colon; the brackets keep its colons apart from the one before
  // the port.
  if (bind.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", bind, port);
  return fmt::format("{}:{}", bind, port);
}

void AcceptConnections(tcp::acceptor& acceptor, asio::io_context& io, std::function<void(tcp::socket)> on_accept,
                       std::function<void(Status)> on_fatal) {
  // The new socket's executor is the strand, so handlers run through it do not overlap even when
  // several threads run io.
  acceptor.async_accept(asio::make_strand(io), [&acceptor, &io, on_accept = std::move(on_accept),
                                                on_fatal = std::move(on_fatal)](const boost::system::error_code& ec,
                                                                                tcp::socket socket) mutable {
    if (ec) {
      switch (ClassifyAcceptFailure(ec, acceptor)) {
        case AcceptFailure::kStopped: return;
        case AcceptFailure::kRetrySoon:
          return RetryAcceptSoon(acceptor, [&acceptor, &io, on_accept, on_fatal] {
            AcceptConnections(acceptor, io, on_accept, on_fatal);
          });
        case AcceptFailure::kFatal: return on_fatal(Status::Unavailable(fmt::format("accept tcp: {}", ec.message())));
      }
    }
    on_accept(std::move(socket));
    // This is not deep recursion: async_accept returns at once and its handler runs later from io.
    // If on_accept has closed the acceptor, the accept started here fails and ends the loop as
    // kStopped.
    AcceptConnections(acceptor, io, std::move(on_accept), std::move(on_fatal));
  });
}

void StartIoThreads(asio::io_context& io, size_t count, std::vector<std::thread>& threads) {
  // The guard keeps io.run() from returning when no work is pending. Each thread's function holds
  // a share of it, so it lasts as long as the threads do and only io.stop() ends them.
  auto guard = std::make_shared<asio::executor_work_guard<asio::io_context::executor_type>>(
      io.get_executor());
  for (size_t i = 0; i < count; ++i) {
    threads.emplace_back([&io, guard] { io.run(); });
  }
}

}  // namespace rampart::net
