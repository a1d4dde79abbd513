// Wire-layer benchmarks, ours beside libprotobuf-generated code doing the
// same work: header encode and decode, and whole frames. The "allocs"
// counter is heap allocations per iteration.
//   build/<tree>/bench/rivet_wire_bench
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "header.pb.h"
#include "rivet/codec/proto/codec.h"
#include "rivet/codec/proto/header.h"
#include "rivet/message_pool.h"
#include "rivet/protocol/tcp/protocol.h"
#include "rivet/testing/readers.h"
#include "testing/allocation_counter.h"

namespace rampart::rivet {
namespace {

// A typical request header: service, method, seq, type 11, one metadata pair.
void FillOurs(Header& h) {
  h.SetService("Rampart");
  h.SetMethod("IPDisable");
  h.SetSeq(123456);
  h.SetType(11);
  h.SetMeta("trace_id", "7f3a9c01");
}
// Sets the same values as FillOurs. The paired benchmarks are comparable just as long as both
// headers carry the same fields, so change the two together.
void FillTheirs(::proto::Header& h) {
  h.set_service("Rampart");
  h.set_method("IPDisable");
  h.set_seq(123456);
  h.set_type(11);
  (*h.mutable_metadata())["trace_id"] = "7f3a9c01";
}

// Nine bytes: tag 0x0a (field 1, length-delimited), length 7, then the seven characters of the
// address. The literal is split because the hex escape would otherwise take the digit 1 as part of
// itself.
const std::string kBody = std::string("\x0a\x07" "1.2.3.4", 9);

// Takes the global allocation count on construction and reports the growth on destruction, divided
// by the iterations: 3000 allocations over 1000 iterations show as 3. Construct it after the setup
// and right before the loop, or the setup is counted too.
class AllocCounter {
 public:
  explicit AllocCounter(benchmark::State& s) : s_(s), start_(::rampart::testing::allocations.load()) {}
  ~AllocCounter() {
    s_.counters["allocs"] =
        benchmark::Counter(static_cast<double>(::rampart::testing::allocations.load() - start_), benchmark::Counter::kAvgIterations);
  }

 private:
  benchmark::State& s_;
  uint64_t start_;
};

void BM_HeaderEncode_Ours(benchmark::State& state) {
  Header h;
  FillOurs(h);
  AllocCounter c(state);
  for (auto _ : state) {
    std::string out = h.Marshal();
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_HeaderEncode_Ours);

void BM_HeaderEncode_Protobuf(benchmark::State& state) {
  ::proto::Header h;
  FillTheirs(h);
  AllocCounter c(state);
  for (auto _ : state) {
    std::string out = h.SerializeAsString();
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_HeaderEncode_Protobuf);

void BM_HeaderDecode_Ours(benchmark::State& state) {
  Header src;
  FillOurs(src);
  const std::string bytes = src.Marshal();
  // One target header serves all iterations, as on the protobuf side, so its construction stays
  // out of the count.
  Header h;
  const ProtoCodec& codec = ProtoCodec::Instance();
  AllocCounter c(state);
  for (auto _ : state) {
    benchmark::DoNotOptimize(codec.Decode(bytes, h));
    benchmark::DoNotOptimize(h.GetSeq());
  }
}
BENCHMARK(BM_HeaderDecode_Ours);

void BM_HeaderDecode_Protobuf(benchmark::State& state) {
  ::proto::Header src;
  FillTheirs(src);
  const std::string bytes = src.SerializeAsString();
  ::proto::Header h;
  AllocCounter c(state);
  for (auto _ : state) {
    benchmark::DoNotOptimize(h.ParseFromString(bytes));
    benchmark::DoNotOptimize(h.seq());
  }
}
BENCHMARK(BM_HeaderDecode_Protobuf);

void BM_FrameEncode_Ours(benchmark::State& state) {
  MessagePtr m = GetMessage();
  FillOurs(m->header());
  m->SetData(kBody);
  BufferPtr buf = bufferpool::Get();
  const TcpProtocol& p = TcpProtocol::Instance();
  AllocCounter c(state);
  for (auto _ : state) {
    buf->Reset();
    benchmark::DoNotOptimize(p.EncodeMessage(*m, *buf));
  }
  // The counter is still alive here, so an allocation made while handing the buffer back would be
  // counted, though spread over all iterations.
  bufferpool::Put(std::move(buf));
}
BENCHMARK(BM_FrameEncode_Ours);

// Most significant byte first: 12 becomes 00 00 00 0C.
void PutU32(std::string& out, uint32_t v) {
  const char b[4] = {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
  out.append(b, 4);
}

void BM_FrameEncode_Protobuf(benchmark::State& state) {
  ::proto::Header h;
  FillTheirs(h);
  // Both strings live outside the loop. Clearing keeps their capacity, so after the first round
  // they need no new memory for a frame of the same size.
  std::string out, header;
  AllocCounter c(state);
  for (auto _ : state) {
    out.clear();
    h.SerializeToString(&header);
    // The length is passed because the last two bytes are zero and would end the literal early.
    out.append("\xAC\xDF\x00\x00", 4);
    // The total counts the 12-byte prefix as well: a 40-byte header and the 9-byte body give 61.
    PutU32(out, static_cast<uint32_t>(12 + header.size() + kBody.size()));
    PutU32(out, static_cast<uint32_t>(header.size()));
    out.append(header);
    out.append(kBody);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_FrameEncode_Protobuf);

// Both decode benchmarks take their input from here, so they parse identical bytes.
std::string OneFrame() {
  MessagePtr m = GetMessage();
  FillOurs(m->header());
  m->SetData(kBody);
  Buffer b;
  (void)TcpProtocol::Instance().EncodeMessage(*m, b);
  return b.Bytes();
}

void BM_FrameDecode_Ours(benchmark::State& state) {
  const std::string frame = OneFrame();
  const TcpProtocol& p = TcpProtocol::Instance();
  AllocCounter c(state);
  for (auto _ : state) {
    testing::ChunkReader r(frame);
    Result<MessagePtr> m = p.DecodeMessage(r);
    benchmark::DoNotOptimize(m.has_value());
    // Handing the message back happens inside the loop, so its cost is part of the measured
    // decode.
    if (m.has_value()) PutMessage(std::move(*m));
  }
}
BENCHMARK(BM_FrameDecode_Ours);

uint32_t GetU32(const char* p) {
  // Going through uint8_t stops sign extension: where char is signed, 0xAC would widen to
  // 0xFFFFFFAC and spoil the other bytes.
  auto u = [p](int i) { return uint32_t(static_cast<uint8_t>(p[i])); };
  return (u(0) << 24) | (u(1) << 16) | (u(2) << 8) | u(3);
}

void BM_FrameDecode_Protobuf(benchmark::State& state) {
  const std::string frame = OneFrame();
  ::proto::Header h;
  std::string body;
  AllocCounter c(state);
  for (auto _ : state) {
    testing::ChunkReader r(frame);
    char prefix[12];
    (void)ReadFull(r, std::span<char>(prefix, 12));
    const uint32_t total = GetU32(prefix + 4), hl = GetU32(prefix + 8);
    // The total includes the prefix already read, so 61 leaves 49 bytes of header and body.
    std::string rest(total - 12, '\0');
    (void)ReadFull(r, std::span<char>(rest.data(), rest.size()));
    benchmark::DoNotOptimize(h.ParseFromArray(rest.data(), static_cast<int>(hl)));
    // The header fills the first hl bytes and the body is the remainder.
    body.assign(rest, hl);
    benchmark::DoNotOptimize(body);
  }
}
BENCHMARK(BM_FrameDecode_Protobuf);

}  // namespace
}  // namespace rampart::rivet
