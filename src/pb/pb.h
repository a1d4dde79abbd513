// IPDisable and ReplyIPDisable: the request and reply of the IPDisable
// operation (pb.proto, package "pb"), with hand-written wire codecs that
// follow the Header message's rules (rivet/codec/proto/header.h): zero values
// left out, unknown fields kept and written again last, later fields replace
// earlier ones, texts taken as bytes without a UTF-8 check.
// No lock: one task uses a message at a time.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/status.h"
#include "rivet/proto_message.h"

namespace rampart::pb {

inline Status ErrInvalidLengthPb() {
  return Status::InvalidArgument("proto: negative length found during unmarshaling");
}
inline Status ErrIntOverflowPb() { return Status::InvalidArgument("proto: integer overflow"); }
inline Status ErrUnexpectedEndOfGroupPb() { return Status::InvalidArgument("proto: unexpected end of group"); }

// Request: IP 1 (text), Ext 2 (text).
class IPDisable final : public rivet::ProtoMessage {
 public:
  static constexpr std::string_view kTypeName = "pb.IPDisable";

  const std::string& GetIP() const { return ip_; }
  const std::string& GetExt() const { return ext_; }
  void SetIP(std::string_view v) { ip_.assign(v); }
  void SetExt(std::string_view v) { ext_.assign(v); }
  std::string_view Unknown() const { return unknown_; }

  void Reset() override;
  size_t Size() const override;
  size_t MarshalToSizedBuffer(std::span<char> buf) const override;
  Status Unmarshal(std::string_view data) override;
  std::string String() const;

 private:
  std::string ip_;
  std::string ext_;
  std::string unknown_;
};

// Reply: Status 1 (int32, sign-widened varint), Msg 2 (text).
class ReplyIPDisable final : public rivet::ProtoMessage {
 public:
  static constexpr std::string_view kTypeName = "pb.ReplyIPDisable";

  int32_t GetStatus() const { return status_; }
  const std::string& GetMsg() const { return msg_; }
  void SetStatus(int32_t v) { status_ = v; }
  void SetMsg(std::string_view v) { msg_.assign(v); }
  std::string_view Unknown() const { return unknown_; }

  void Reset() override;
  size_t Size() const override;
  size_t MarshalToSizedBuffer(std::span<char> buf) const override;
  Status Unmarshal(std::string_view data) override;
  std::string String() const;

 private:
  int32_t status_ = 0;
  std::string msg_;
  std::string unknown_;
};

// Getters that answer empty text or 0 for an absent message.
inline std::string_view GetIP(const IPDisable* m) { return m ? std::string_view(m->GetIP()) : ""; }
inline std::string_view GetExt(const IPDisable* m) { return m ? std::string_view(m->GetExt()) : ""; }
inline int32_t GetStatus(const ReplyIPDisable* m) { return m ? m->GetStatus() : 0; }
inline std::string_view GetMsg(const ReplyIPDisable* m) { return m ? std::string_view(m->GetMsg()) : ""; }

}  // namespace rampart::pb
