// The keys config.yaml may hold, in one table, and the checks built on it:
// unknown keys (with the nearest known key), required values left empty, and
// values of the wrong shape. The same table documents each key: its rows make
// the configuration table of docs/configuration.md and the man page rampart.yaml(5)
// (config/key_doc.h). Adding a key is one entry in kKnownKeys.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace rampart::config {

enum class KeyKind {
  kText,    // a scalar read as text
  kInt,     // a scalar integer
  kBool,    // true / false
  kList,    // a sequence of scalars
  kMap,     // a mapping with free keys (mails)
  kRecord,  // a mapping whose keys are listed below it ("record.key")
};

struct KnownKey {
  std::string_view path;  // "redis.addr"; a record's own entry is "redis"
  KeyKind kind;
  bool required;  // check-config reports it when absent or empty
  // The reference's columns, in Markdown (`code` spans): the type as an operator reads it
  // ("text", "list of text", "duration"), the default ("empty", "none", "`1s`") and what it
  // means. Every key but a record needs them; a record without them has no row.
  std::string_view type = {};
  std::string_view default_value = {};
  std::string_view meaning = {};
  // A secret: never logged, and it may instead be read from the file that
  // its "<key>_file" sibling names (secret_files.h).
  bool secret = false;
};

// Marks a key secret in the table, after its description:
// {"redis.password", KeyKind::kText, false, "text", "empty", "Redis password; ...", kSecret}.
inline constexpr bool kSecret = true;

// The suffix of a secret key's sibling that names a file holding the secret.
inline constexpr std::string_view kSecretFileSuffix = "_file";

// Every key, records before their members.
std::span<const KnownKey> KnownKeys();

// The table's entry for `path`, or null.
const KnownKey* FindKnownKey(std::string_view path);

struct UnknownKey {
  std::string path;                      // "redis.adr"
  std::optional<std::string> suggestion; // "redis.addr"
};

// The keys of the YAML document `text` that the table does not list, in
// document order. A key below an unknown key or inside a kMap is not looked
// at. A text that is not YAML, or not a mapping, gives none (the loader
// reports it).
std::vector<UnknownKey> FindUnknownKeys(const std::string& text);

// "unknown key redis.adr — did you mean redis.addr?" or "unknown key foo".
std::string DescribeUnknownKey(const UnknownKey& key);

// Problems check-config reports as errors, in table order: "required key
// kafka.brokers is empty" (absent, null, "" or []) and "key kafka.topic
// wants a list" (a value of the wrong shape).
std::vector<std::string> FindValueProblems(const std::string& text);

}  // namespace rampart::config
