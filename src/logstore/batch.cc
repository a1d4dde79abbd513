/*
 * Compresses a batch's log bytes with LZ4 for sending, cuts a sealed batch in two, and tells the
 * records' owners the outcome. Seal puts the group's tail after the logs, calls Compress and hands
 * the raw buffer back to the pool. SplitInHalves reverses that and compresses each half anew.
 */
#include "logstore/batch.h"

#include <lz4.h>

#include <algorithm>

#include "logstore/log_group.h"

namespace rampart::logstore::internal {

RawBuffer BufferPool::Take() {
  {
    base::MutexLock lock(mu_);
    if (!free_.empty()) {
      RawBuffer b = std::move(free_.back());
      free_.pop_back();
      return b;
    }
  }
  return RawBuffer(capacity_);
}

void BufferPool::Give(RawBuffer b) {
  // Keeps buffers between one and two times the standard capacity: smaller ones would have to grow
  // again, larger ones would hold on to memory.
  if (b.capacity() < capacity_ || b.capacity() > 2 * capacity_) return;
  b.Clear();
  base::MutexLock lock(mu_);
  if (free_.size() < keep_) free_.push_back(std::move(b));
}

void Seal(Batch& b, BufferPool& pool) {
  std::string tail;
  AppendGroupTail(tail, b.key.topic, b.key.source);
  b.raw.Append(tail);
  Compress(b, b.raw.data(), b.raw.size());
  pool.Give(std::move(b.raw));
}

void Compress(Batch& b, const char* group, std::size_t size) {
  // An LZ4 block does not carry its original length, so SplitInHalves depends on this value to
  // size its output.
  b.raw_size = size;
  // Not a std::string: resizing one would write, and make resident, every byte of the bound.
  thread_local std::unique_ptr<char[]> scratch;
  thread_local std::size_t scratch_size = 0;
  const auto bound = static_cast<std::size_t>(LZ4_compressBound(static_cast<int>(size)));
  if (scratch_size < bound) {
    scratch.reset(new char[bound]);
    scratch_size = bound;
  }
  int n = LZ4_compress_default(group, scratch.get(), static_cast<int>(size), static_cast<int>(scratch_size));
  b.body.assign(scratch.get(), static_cast<std::size_t>(std::max(n, 0)));
  b.sealed = true;
}

// Returns false, with the halves untouched, unless the body unpacks to exactly raw_size bytes and
// count logs. Five records become two and three; a count of at least 2 gives both halves a record.
bool SplitInHalves(const Batch& b, BatchPtr (&halves)[2]) {
  std::string group(b.raw_size, '\0');
  const int n = LZ4_decompress_safe(b.body.data(), group.data(), static_cast<int>(b.body.size()),
                                    static_cast<int>(group.size()));
  GroupParts parts;
  if (n != static_cast<int>(group.size()) || !SplitGroup(group, parts) ||
      parts.logs.size() != static_cast<std::size_t>(b.count)) {
    return false;
  }
  const int half = b.count / 2;
  std::size_t d = 0;
  int64_t memory_left = b.memory;
  for (int h = 0; h < 2; ++h) {
    const int first = h == 0 ? 0 : half;
    const int end = h == 0 ? half : b.count;
    auto part = std::make_unique<Batch>();
    part->key = b.key;
    part->created = b.created;
    part->count = end - first;
    std::string body;
    for (int i = first; i < end; ++i) body.append(parts.logs[static_cast<std::size_t>(i)]);
    // The budget counted each record's Log bytes; the last half takes what is left.
    part->memory = h == 0 ? static_cast<int64_t>(body.size()) : memory_left;
    memory_left -= part->memory;
    body.append(parts.tail);
    Compress(*part, body.data(), body.size());
    // The index d runs on across both halves, so delivery_records must be ascending. Of five
    // records, record 3 lands in the second half, which starts at 2, as number 1.
    for (; d < b.deliveries.size() && b.delivery_records[d] < end; ++d) {
      part->deliveries.push_back(b.deliveries[d]);
      part->delivery_records.push_back(b.delivery_records[d] - first);
    }
    halves[h] = std::move(part);
  }
  return true;
}

// Neighbouring deliveries with the same callbacks and context share one call: A A B A makes three
// calls. The tag list is reused, so its contents hold only during the call.
void CallDeliveries(const Batch& b, DeliveryOutcome outcome, const Rejection* why) {
  thread_local std::vector<int64_t> tags;
  const std::vector<Delivery>& ds = b.deliveries;
  for (std::size_t i = 0; i < ds.size();) {
    tags.clear();
    std::size_t j = i;
    for (; j < ds.size() && ds[j].done == ds[i].done && ds[j].context == ds[i].context &&
           ds[j].rejected == ds[i].rejected;
         ++j) {
      tags.push_back(ds[j].tag);
    }
    if (why != nullptr && ds[i].rejected != nullptr) {
      ds[i].rejected(ds[i].context, tags, *why);
    } else {
      ds[i].done(ds[i].context, tags, outcome);
    }
    i = j;
  }
}

}  // namespace rampart::logstore::internal
