// Secrets kept out of config.yaml: every key the known-keys table marks secret
// may be given instead as "<key>_file", the path of a file whose content (one
// trailing newline dropped) is the secret. A path that starts with
// "${CREDENTIALS_DIRECTORY}" has it replaced by that environment variable, so a
// systemd unit can hand the files over with LoadCredential=.
#pragma once

#include <yaml-cpp/yaml.h>

#include <string>
#include <string_view>

#include "base/result.h"
#include "base/status.h"

namespace rampart::config {

// Replaces, in the parsed document `root`, every "<key>_file" sibling of a
// secret key by the key itself holding the file's content. Errors
// (kInvalidArgument, nothing usable):
//   "redis.password and redis.password_file are both set; keep one"
//   "redis.password_file: open /run/x: Permission denied" (any cause of the OS)
//   "redis.password_file: ${CREDENTIALS_DIRECTORY} is not set ..."
//   "redis.password_file wants a file path" (not a single text)
Status ResolveSecretFiles(YAML::Node& root);

// The secret in `path` for the key `file_key` ("redis.password_file"), with the
// expansion and the trailing newline rule above; errors as above.
Result<std::string> ReadSecretFile(std::string_view file_key, const std::string& path);

}  // namespace rampart::config
