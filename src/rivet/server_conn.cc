#include "rivet/server_conn.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "rivet/server_errors.h"
#include "rivet/settings.h"

namespace rampart::rivet {

ServerConn::ServerConn(std::unique_ptr<Transporter> inner,
                       std::function<void(size_t)> on_flushed)
    : inner_(std::move(inner)),
      on_flushed_(std::move(on_flushed)),
      remote_addr_(inner_->RemoteAddr()),
      rbuf_(new char[kReadBufferBytes]) {}

Status ServerConn::Fill() {
  // About to wait for input: no reply may wait with it.
  Flush();
  if (rpos_ == rend_) rpos_ = rend_ = 0;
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
  size_t take = std::min(p.size(), rend_ - rpos_);
  std::memcpy(p.data(), rbuf_.get() + rpos_, take);
  rpos_ += take;
  return take;
}

Result<size_t> ServerConn::Write(std::string_view p) {
  if (!OnReader()) return inner_->Write(p);
  pending_.Append(p);
  return p.size();
}

void ServerConn::FlushIfLarge() {
  if (pending_.Len() >= kFlushThresholdBytes) Flush();
}

void ServerConn::Flush() {
  if (pending_.Len() > 0) {
    Result<size_t> n = inner_->Write(pending_.Unread());
    if (!n.has_value()) GetLogger()->Errorf(RIVET_LOG_WRITE_FAILED, n.error().message());
    pending_.Reset();
  }
  if (held_ > 0) {
    size_t n = held_;
    held_ = 0;
    on_flushed_(n);
  }
}

}  // namespace rampart::rivet
