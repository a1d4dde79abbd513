// The ledger's server-side scripts. Each runs atomically; every outside value
// (device codes, ids) arrives in KEYS or ARGV, never in the script text.
#pragma once

namespace rampart::decisions {

// Builds a decision's devices hash from its list: device code -> previous
// weight, each field only when absent (a lift may have handed a weight over).
// KEYS: the devices hash. ARGV: code, previous weight, code, ... Returns the pairs.
inline constexpr char kIndexScript[] = R"lua(
for i = 1, #ARGV - 1, 2 do redis.call('HSETNX', KEYS[1], ARGV[i], ARGV[i + 1]) end
return #ARGV / 2
)lua";

// The start of the lift and unban scripts: every other active decision must have
// its devices hash, or it could not be seen covering a device. Otherwise
// returns {-1, id} and the caller indexes that decision and tries again.
#define RAMPART_DECISIONS_REQUIRE_INDEXED(self) \
  "for _, e in ipairs(redis.call('SMEMBERS', KEYS[2])) do\n" \
  "  if e ~= " self " and redis.call('HGET', ARGV[2] .. e, 'indexed') ~= '1' then return {-1, e} end\n" \
  "end\n"

// Claims a decision for lifting: moves it from the active set (and the expiry
// set) into the lifting set, scored by the lease's deadline, and gives it the
// lease's token. Only one caller gets 1.
// KEYS: active set, expiry set, lifting set, the decision's record.
// ARGV: id, deadline, token, by.
inline constexpr char kClaimScript[] = R"lua(
if redis.call('SREM', KEYS[1], ARGV[1]) ~= 1 then return 0 end
redis.call('ZREM', KEYS[2], ARGV[1])
redis.call('ZADD', KEYS[3], ARGV[2], ARGV[1])
redis.call('HSET', KEYS[4], 'lease', ARGV[3], 'lifting_by', ARGV[4])
return 1
)lua";

// Takes over a lift whose lease ran out (its instance ended or gave it back):
// a new deadline and token. Returns the lift's "by", or false when the lease
// still runs or the lift is done.
// KEYS: lifting set, the decision's record. ARGV: id, now, deadline, token.
inline constexpr char kReclaimScript[] = R"lua(
local due = redis.call('ZSCORE', KEYS[1], ARGV[1])
if not due or tonumber(due) > tonumber(ARGV[2]) then return false end
redis.call('ZADD', KEYS[1], ARGV[3], ARGV[1])
redis.call('HSET', KEYS[2], 'lease', ARGV[4])
return redis.call('HGET', KEYS[2], 'lifting_by') or 'expiry'
)lua";

// Ends a lift that still holds its lease: out of the lifting set, the outcome
// (field/value pairs) recorded; or, with no pairs, gives the lease back to be
// taken over at once (deadline `now`). Returns 1, or 0 when the lease was lost.
// KEYS: lifting set, the decision's record. ARGV: id, token, now, field, value, ...
inline constexpr char kEndLiftScript[] = R"lua(
if redis.call('HGET', KEYS[2], 'lease') ~= ARGV[2] then return 0 end
if #ARGV == 3 then
  redis.call('ZADD', KEYS[1], ARGV[3], ARGV[1])
  return 1
end
redis.call('ZREM', KEYS[1], ARGV[1])
redis.call('HDEL', KEYS[2], 'lease')
redis.call('HSET', KEYS[2], unpack(ARGV, 4))
return 1
)lua";

// Lifts one batch of a claimed decision. A device another active decision
// also holds is left banned (covered); when that decision recorded the ban
// itself as the previous weight, it inherits this one's. A device whose field
// is no longer the banned weight is left alone (changed). Otherwise the
// previous weight is written back, or the field removed when there was none.
// A batch whose lift's lease was taken over does nothing: {-2, 0}.
// KEYS: weight hash, active set, the decision's devices hash, its record.
// ARGV: banned weight, decision key prefix, id, lease token, codes...
// Returns {restored, removed, covered, changed}, {-2, 0}, or {-1, id} (see above).
inline constexpr char kLiftScript[] = RAMPART_DECISIONS_REQUIRE_INDEXED("ARGV[3]") R"lua(
if redis.call('HGET', KEYS[4], 'lease') ~= ARGV[4] then return {-2, 0} end
local others = redis.call('SMEMBERS', KEYS[2])
local banned = '=' .. ARGV[1]
local restored, removed, covered, changed = 0, 0, 0, 0
for i = 5, #ARGV do
  local c = ARGV[i]
  local prev = redis.call('HGET', KEYS[3], c)
  if prev then
    local cover = false
    for _, e in ipairs(others) do
      if e ~= ARGV[3] then
        local ek = ARGV[2] .. e .. ':devices'
        local ep = redis.call('HGET', ek, c)
        if ep then
          cover = true
          if ep == banned and prev ~= banned then redis.call('HSET', ek, c, prev) end
        end
      end
    end
    if cover then
      covered = covered + 1
    else
      local cur = redis.call('HGET', KEYS[1], c)
      if cur ~= ARGV[1] then
        changed = changed + 1
      elseif prev == '' then
        redis.call('HDEL', KEYS[1], c)
        removed = removed + 1
      else
        redis.call('HSET', KEYS[1], c, string.sub(prev, 2))
        restored = restored + 1
      end
    end
  end
end
return {restored, removed, covered, changed}
)lua";

// Unbans one device: the earliest real previous weight among the active
// decisions holding it is written back and the device dropped from them;
// without one the field is removed.
// KEYS: weight hash, active set. ARGV: banned weight, decision key prefix, code.
// Returns {1, weight} when restored, {0, fields removed} otherwise, or {-1, id} (see above).
inline constexpr char kUnbanScript[] = RAMPART_DECISIONS_REQUIRE_INDEXED("''") R"lua(
local banned = '=' .. ARGV[1]
local prev = nil
for _, e in ipairs(redis.call('SMEMBERS', KEYS[2])) do
  local ek = ARGV[2] .. e .. ':devices'
  local ep = redis.call('HGET', ek, ARGV[3])
  if ep then
    if prev == nil or prev == banned then prev = ep end
    redis.call('HDEL', ek, ARGV[3])
  end
end
if prev == nil or prev == '' then return {0, redis.call('HDEL', KEYS[1], ARGV[3])} end
redis.call('HSET', KEYS[1], ARGV[3], string.sub(prev, 2))
return {1, string.sub(prev, 2)}
)lua";

// Counts each device's earlier bans within the window, forgetting older
// ones, and remembers this ban; a device's history expires with the window.
// A code met twice in one ban (in two of its batches) counts that ban once.
// KEYS: the devices' history sets. ARGV: now (ms), window (ms), this ban's member.
// Returns the counts, in KEYS order.
inline constexpr char kHistoryScript[] = R"lua(
local now = tonumber(ARGV[1])
local out = {}
for i, k in ipairs(KEYS) do
  redis.call('ZREMRANGEBYSCORE', k, '-inf', '(' .. (now - tonumber(ARGV[2])))
  out[i] = redis.call('ZCARD', k) - (redis.call('ZSCORE', k, ARGV[3]) and 1 or 0)
  redis.call('ZADD', k, now, ARGV[3])
  redis.call('PEXPIRE', k, ARGV[2])
end
return out
)lua";

}  // namespace rampart::decisions
