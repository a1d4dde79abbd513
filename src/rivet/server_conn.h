// ServerConn: one accepted connection as the server's reader and request
// tasks see it. It wraps the transport's connection and adds two things:
//  - a read buffer, so that one socket read serves many frames;
//  - write coalescing for the reader's own replies: replies written on the
//    reader thread (heartbeats, non-blocking methods) are appended to a
//    pending buffer and leave in one Write just before the reader would block
//    for more input, or when the pending bytes grow large. Replies written on
//    other threads (the blocking-work pool) go out at once. Every Write is one
//    whole frame, so frames never mix.
//
// Thread rule: Read, Fill, HoldUntilFlushed and the Flush calls only by the
// connection's reader, which is whichever thread is between BeginTurn and
// EndTurn (one at a time); Write, Close and the address getters from any
// thread.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "base/mutex.h"
#include "rivet/transporter.h"
#include "rivet/util/bufferpool/buffer_pool.h"

namespace rampart::rivet {

class ServerConn final : public Transporter, public std::enable_shared_from_this<ServerConn> {
 public:
  // `on_flushed(n)` runs on the reader thread after each flush with the
  // number of HoldUntilFlushed calls since the previous one.
  ServerConn(std::unique_ptr<Transporter> inner, std::function<void(size_t)> on_flushed);

  Status Close() override { return inner_->Close(); }
  // The server's Close ends the connection: marks it, then stops its input
  // (shutdown(2) of the reading side for a socket, Close for another
  // transport), so that a reader waiting for input sees its end while the
  // replies already under way still go out. A connection so ended logs
  // nothing of how its reading and writing end.
  void EndForServerClose();
  bool EndedByServer() const { return ended_by_server_.load(std::memory_order_acquire); }
  // True when a write of the connection has been under way (waiting for the
  // peer to take it) for at least `age`.
  bool WritingFor(std::chrono::nanoseconds age) const {
    const int64_t began = write_began_ns_.load(std::memory_order_acquire);
    return began != 0 && NowNs() - began >= age.count();
  }
  Status Dial(std::string_view network, std::string_view addr) override {
    return inner_->Dial(network, addr);
  }
  std::string LocalAddr() const override { return inner_->LocalAddr(); }
  std::string RemoteAddr() const override { return remote_addr_; }
  // The same without a copy; lives as long as the connection.
  const std::string& PeerAddr() const { return remote_addr_; }

  // Serves from the read buffer; refills it with one read of the connection,
  // flushing pending replies first.
  Result<size_t> Read(std::span<char> p) override;
  // On the reader thread: appends to the pending replies. Elsewhere: writes now.
  Result<size_t> Write(std::string_view p) override;

  // The calling thread acts as the reader until EndTurn.
  void BeginTurn() { reader_.store(std::this_thread::get_id(), std::memory_order_release); }
  void EndTurn() { reader_.store(std::thread::id(), std::memory_order_release); }

  // The frame reader's interface: the unread bytes of the read buffer, and
  // Fill, which flushes pending replies and then waits for more input (one
  // read of the connection; ErrEOF() at its end). Reader thread only.
  std::string_view Buffered() const { return {rbuf_.get() + rpos_, rend_ - rpos_}; }
  void Consume(size_t n) { rpos_ += std::min(n, rend_ - rpos_); }
  Status Fill();

  // On the reader thread, appends one frame made by `encode` to the pending
  // replies without a temporary buffer; false when not on the reader thread.
  // A failed `encode` leaves nothing behind. Returns encode's status in *st.
  template <class F>
  bool AppendOnReader(F&& encode, Status* st) {
    if (!OnReader()) return false;
    size_t before = pending_.Bytes().size();
    *st = encode(pending_);
    if (!st->ok()) pending_.Bytes().resize(before);
    return true;
  }

  // Counts one request whose reply (if any) is pending; reported to
  // on_flushed once it has been written.
  void HoldUntilFlushed() { ++held_; }
  // Writes the pending replies if they exceed the coalescing limit.
  void FlushIfLarge();
  // Writes the pending replies now (blocking reader).
  void Flush();
  // The event loop's flush: sends the pending replies on `fd` without
  // waiting. When the peer does not take them all at once, the rest is
  // written on the blocking-work pool and `resume` runs there afterwards;
  // returns false then, and the caller reads no more until `resume` (the
  // connection's back-pressure). Returns true when all was sent.
  bool FlushFromLoop(int fd, std::function<void()> resume);

 private:
  static constexpr size_t kReadBufferBytes = 64 * 1024;
  static constexpr size_t kFlushThresholdBytes = 64 * 1024;

  // Writes `bytes` under write_mu_, logging a failure.
  void WriteLocked(std::string_view bytes) LOCKS_EXCLUDED(write_mu_);
  static int64_t NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
  // inner_->Write, noting when it began. REQUIRES: write_mu_ held.
  Result<size_t> TimedWrite(std::string_view bytes) EXCLUSIVE_LOCKS_REQUIRED(write_mu_);
  void ReleaseHeld();

  // Declared before inner_, so destroyed after it: it holds the server, whose
  // event loop a socket in inner_ is bound to.
  const std::function<void(size_t)> on_flushed_;
  const std::unique_ptr<Transporter> inner_;
  base::Mutex write_mu_;  // Every write to inner_, so that the loop's sends never mix with others.
  const std::string remote_addr_;
  std::atomic<bool> ended_by_server_{false};
  // When the write to inner_ under way began (steady clock, ns); 0: none.
  // Writes are one at a time (write_mu_).
  std::atomic<int64_t> write_began_ns_{0};
  bool OnReader() const {
    return std::this_thread::get_id() == reader_.load(std::memory_order_acquire);
  }
  std::atomic<std::thread::id> reader_{};
  // Reader thread only:
  std::unique_ptr<char[]> rbuf_;
  size_t rpos_ = 0;
  size_t rend_ = 0;
  Buffer pending_;
  size_t held_ = 0;
};

}  // namespace rampart::rivet
