/*
 * Replaces secrets given as file names by the contents of those files, directly in the parsed YAML
 * tree. ResolveSecretFiles goes through the secret keys of the known-key table, finds the mapping
 * that holds each one, reads the file its sibling key names and stores the text under the plain
 * key. Code that reads the tree afterwards needs to know only the plain keys. The first error ends
 * the run, and keys handled before it stay replaced.
 */
#include "config/secret_files.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "config/known_keys.h"

namespace rampart::config {
namespace {

constexpr std::string_view kCredentialsDirectory = "${CREDENTIALS_DIRECTORY}";

Result<std::string> ExpandPath(std::string_view file_key, const std::string& path) {
  // The placeholder is expanded only at the very start of the path: with the variable set to
  // /run/creds, `${CREDENTIALS_DIRECTORY}/redis` becomes /run/creds/redis. Other paths are used as
  // written.
  if (!path.starts_with(kCredentialsDirectory)) return path;
  const char* dir = std::getenv("CREDENTIALS_DIRECTORY");
  if (dir == nullptr || *dir == '\0') {
    return Status::InvalidArgument(std::string(file_key) +
                                   ": ${CREDENTIALS_DIRECTORY} is not set (systemd sets it for a "
                                   "unit with LoadCredential=)");
  }
  return std::string(dir) + path.substr(kCredentialsDirectory.size());
}

// The mapping that holds the key at `path` ("redis.password": root["redis"]),
// or an undefined node when that record is absent or not a mapping.
YAML::Node Holder(YAML::Node& root, std::string_view path) {
  // A Node is a handle, so the result shares its data with `root`, and edits made through it reach
  // the caller's tree.
  YAML::Node node = root;
  size_t dot;
  while ((dot = path.find('.')) != std::string_view::npos) {
    const YAML::Node& current = node;  // const: a lookup must not add the key
    YAML::Node next = current[std::string(path.substr(0, dot))];
    if (!next || !next.IsMap()) return YAML::Node(YAML::NodeType::Undefined);
    // reset moves the handle to the child; assigning would overwrite the node it refers to.
    node.reset(next);
    path.remove_prefix(dot + 1);
  }
  return node;
}

std::string_view KeyLeaf(std::string_view path) {
  const size_t dot = path.rfind('.');
  return dot == std::string_view::npos ? path : path.substr(dot + 1);
}

bool Given(const YAML::Node& node) { return node && !node.IsNull(); }

}  // namespace

Result<std::string> ReadSecretFile(std::string_view file_key, const std::string& path) {
  ASSIGN_OR_RETURN(std::string file, ExpandPath(file_key, path));
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    return Status::InvalidArgument(std::string(file_key) + ": open " + file + ": " +
                                   std::strerror(errno));
  }
  std::stringstream buffer;
  buffer << in.rdbuf();
  if (in.bad()) {
    return Status::InvalidArgument(std::string(file_key) + ": read " + file + ": " +
                                   std::strerror(errno));
  }
  std::string secret = buffer.str();
  // Drops one final newline, as editors add it; further newlines and spaces stay part of the
  // secret.
  if (secret.ends_with('\n')) secret.pop_back();
  return secret;
}

Status ResolveSecretFiles(YAML::Node& root) {
  for (const KnownKey& k : KnownKeys()) {
    if (!k.secret) continue;
    YAML::Node holder = Holder(root, k.path);
    if (!holder || !holder.IsMap()) continue;
    const std::string leaf(KeyLeaf(k.path));
    const std::string file_leaf = leaf + std::string(kSecretFileSuffix);
    const YAML::Node& view = holder;  // const: a lookup must not add the key
    const YAML::Node file = view[file_leaf];
    if (!Given(file)) continue;
    const std::string file_key = std::string(k.path) + std::string(kSecretFileSuffix);
    // Having both is an error, so neither silently wins. A null plain key counts as not set, an
    // empty string as set.
    if (Given(view[leaf])) {
      return Status::InvalidArgument(std::string(k.path) + " and " + file_key +
                                     " are both set; keep one");
    }
    if (!file.IsScalar()) return Status::InvalidArgument(file_key + " wants a file path");
    ASSIGN_OR_RETURN(std::string secret, ReadSecretFile(file_key, file.Scalar()));
    // With the file key gone, a second run finds nothing left to do.
    holder.remove(file_leaf);
    holder[leaf] = secret;
  }
  return Status::Ok();
}

}  // namespace rampart::config
