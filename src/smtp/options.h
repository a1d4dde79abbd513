// Everything the mail-alert relay is configured with. The application fills
// it (from its configuration file); the relay reads nothing else.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "smtp/engine.h"

namespace rampart::smtp {

// What the relay's sessions need: the mailboxes and the one AUTH login.
struct RelaySettings {
  std::map<std::string, std::string> mails;  // mailbox -> webhook URL (carries tokens)
  std::string username;                      // the only user AUTH accepts; empty: AUTH always fails
  std::string password;                      // never logged
  // Signs each POST (X-Rampart-Signature); empty: unsigned. Never logged.
  std::string webhook_secret;
};

// STARTTLS: offered only when both files are given.
struct TlsOptions {
  std::string cert_file;  // PEM certificate chain
  std::string key_file;   // PEM private key
  bool required = false;  // AUTH and MAIL only after STARTTLS
};

struct Options {
  std::string bind;         // address to listen on; empty: every local address
  // CIDRs of the peers served; others get kReplyAccessDenied and are closed. Empty: everyone.
  std::vector<std::string> allow;
  std::string port;         // "" or "0": a free port
  std::string health_port;  // only named in the start line
  RelaySettings relay;
  TlsOptions tls;
  EngineSettings engine;
};

}  // namespace rampart::smtp
