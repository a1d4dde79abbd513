/*
 * Puts a buffer on each side of one connection. Input passes through a fixed 64 KiB window, and
 * replies produced on the reader's thread gather in pending_ until a flush. Both paths that can
 * wait for input, Fill and Read, flush first. The count in held_ follows the replies: it is
 * reported through on_flushed_ only after their write was tried. Writers take write_mu_, while the
 * buffers have no lock and rely on there being one reader at a time.
 */
#include "rivet/server_conn.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "base/mutex.h"
#include "rivet/server_errors.h"
#include "rivet/server_work_pool.h"
#include "rivet/settings.h"
#include "rivet/transport/socket/socket.h"

namespace rampart::rivet {

// inner_ is declared before remote_addr_, so it is already set when the address is fetched from
// it.
ServerConn::ServerConn(std::unique_ptr<Transporter> inner,
                       std::function<void(size_t)> on_flushed)
    : on_flushed_(std::move(on_flushed)),
      inner_(std::move(inner)),
      remote_addr_(inner_->RemoteAddr()),
      rbuf_(new char[kReadBufferBytes]) {}

void ServerConn::EndForServerClose() {
  // Marked before the input stops, so that a reader woken by the shutdown already finds the flag
  // set.
  ended_by_server_.store(true, std::memory_order_release);
  if (auto* sock = dynamic_cast<Socket*>(inner_.get())) {
    // The descriptor stays valid until the Socket is destroyed, which this
    // connection outlives.
    ::shutdown(sock->AsioSocket().native_handle(), SHUT_RD);
  } else {
    (void)inner_->Close();
  }
}

Status ServerConn::Fill() {
  // About to wait for input: no reply may wait with it.
  Flush();
  if (rpos_ == rend_) rpos_ = rend_ = 0;
  // With rpos_ 60000 and rend_ 65536, the 5536 unread bytes move to the front and 60000 become
  // free. The caller must have consumed something from a full buffer, or the read below gets an
  // empty span.
  if (rend_ == kReadBufferBytes) {  // Only the unread tail is kept.
    std::memmove(rbuf_.get(), rbuf_.get() + rpos_, rend_ - rpos_);
    rend_ -= rpos_;
    rpos_ = 0;
  }
  Result<size_t> n = inner_->Read(std::span<char>(rbuf_.get() + rend_, kReadBufferBytes - rend_));
  if (!n.has_value()) return n.error();
  rend_ += *n;
  return Status::Ok();
}

Result<size_t> ServerConn::Read(std::span<char> p) {
  if (p.empty()) return size_t{0};
  if (rpos_ == rend_) {
    Flush();
    if (p.size() >= kReadBufferBytes) return inner_->Read(p);  // Large reads skip the copy.
    rpos_ = rend_ = 0;
    Result<size_t> n = inner_->Read(std::span<char>(rbuf_.get(), kReadBufferBytes));
    if (!n.has_value()) return n;
    rend_ = *n;
  }
  // May return less than asked: with 10 bytes unread, a request for 100 gets 10 without another
  // read.
  size_t take = std::min(p.size(), rend_ - rpos_);
  std::memcpy(p.data(), rbuf_.get() + rpos_, take);
  rpos_ += take;
  return take;
}

Result<size_t> ServerConn::Write(std::string_view p) {
  if (!OnReader()) {
    base::MutexLock lock(write_mu_);
    return TimedWrite(p);
  }
  // Success here means only queued; a later write failure is logged, not returned.
  pending_.Append(p);
  return p.size();
}

void ServerConn::FlushIfLarge() {
  if (pending_.Len() >= kFlushThresholdBytes) Flush();
}

Result<size_t> ServerConn::TimedWrite(std::string_view bytes) {
  write_began_ns_.store(NowNs(), std::memory_order_release);
  Result<size_t> n = inner_->Write(bytes);
  write_began_ns_.store(0, std::memory_order_release);
  return n;
}

void ServerConn::WriteLocked(std::string_view bytes) {
  base::MutexLock lock(write_mu_);
  Result<size_t> n = TimedWrite(bytes);
  if (!n.has_value() && !EndedByServer()) GetLogger()->Errorf(RIVET_LOG_WRITE_FAILED, n.error().message());
}

void ServerConn::ReleaseHeld() {
  // Zeroed as it is handed over, so no request is reported twice.
  if (held_ > 0) on_flushed_(std::exchange(held_, 0));
}

void ServerConn::Flush() {
  if (pending_.Len() > 0) {
    WriteLocked(pending_.Unread());
    // Dropped even if the write failed, and the held requests are still released, so they do not
    // count as running forever.
    pending_.Reset();
  }
  ReleaseHeld();
}

bool ServerConn::FlushFromLoop(int fd, std::function<void()> resume) {
  std::string_view rest = pending_.Unread();
  if (!rest.empty()) {
    // A pool thread writing a reply holds the lock: leave the rest to the pool too.
    if (write_mu_.TryLock()) {
      while (!rest.empty()) {
        ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
          rest.remove_prefix(static_cast<size_t>(n));
        } else if (n < 0 && errno == EINTR) {
          continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
          break;
        } else {
          if (!EndedByServer()) {
            GetLogger()->Errorf(RIVET_LOG_WRITE_FAILED, "write tcp " + inner_->LocalAddr() + "->" +
                                                            remote_addr_ + ": " + std::strerror(errno));
          }
          // A failed send leaves nothing to retry: the held count is released and the caller gets
          // true.
          rest = {};
        }
      }
      write_mu_.Unlock();
    }
    if (!rest.empty()) {
      auto backlog = std::make_shared<std::string>(rest);
      // The count travels with the backlog, since these requests are finished only once the pool
      // has written it.
      const size_t held = std::exchange(held_, 0);
      pending_.Reset();
      WorkPool::Default().Submit(
          [self = shared_from_this(), backlog, held, resume = std::move(resume)] {
            self->WriteLocked(*backlog);
            if (held > 0) self->on_flushed_(held);
            resume();
          });
      return false;
    }
    pending_.Reset();
  }
  ReleaseHeld();
  return true;
}

}  // namespace rampart::rivet
