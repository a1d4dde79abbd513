// Message: one rivet call's header plus its body (Data), which is the encoded
// request or reply and opaque to the framework. Every Header operation is
// offered here and forwarded to the message's own header. No lock: one task
// uses a message at a time.
#pragma once

#include <cassert>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "rivet/codec/proto/header.h"

namespace rampart::rivet {

class Message {
 public:
  // The message owns `header`, which must not be null.
  explicit Message(std::unique_ptr<Header> header) : header_(std::move(header)) { assert(header_); }

  Header& header() { return *header_; }
  const Header& header() const { return *header_; }
  // The body. Its storage is kept across Reset for reuse.
  std::string& Data() { return data_; }
  const std::string& Data() const { return data_; }
  void SetData(std::string_view data) { data_.assign(data); }

  // Resets the header, then empties the body.
  void Reset() {
    header_->Reset();
    data_.clear();
  }

  // Forwarders to the header.
  const std::string& GetError() const { return header_->GetError(); }
  std::string_view GetMeta(std::string_view key) const { return header_->GetMeta(key); }
  const MetaDataPtr& GetMetaData() const { return header_->GetMetaData(); }
  const std::string& GetMethod() const { return header_->GetMethod(); }
  uint64_t GetSeq() const { return header_->GetSeq(); }
  const std::string& GetService() const { return header_->GetService(); }
  uint32_t GetStatus() const { return header_->GetStatus(); }
  uint32_t GetType() const { return header_->GetType(); }
  bool HasMeta(std::string_view key) const { return header_->HasMeta(key); }
  void SetError(std::string_view v) { header_->SetError(v); }
  void SetMeta(std::string_view k, std::string_view v) { header_->SetMeta(k, v); }
  void SetMetaData(MetaDataPtr meta) { header_->SetMetaData(std::move(meta)); }
  void SetMethod(std::string_view v) { header_->SetMethod(v); }
  void SetSeq(uint64_t v) { header_->SetSeq(v); }
  void SetService(std::string_view v) { header_->SetService(v); }
  void SetStatus(uint32_t v) { header_->SetStatus(v); }
  void SetType(uint32_t v) { header_->SetType(v); }

 private:
  std::unique_ptr<Header> header_;
  std::string data_;
};

using MessagePtr = std::unique_ptr<Message>;

}  // namespace rampart::rivet
