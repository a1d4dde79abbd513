#include "config/key_doc.h"

#include <fmt/format.h>

#include <cstdint>

namespace rampart::config {
namespace {

// Markdown of one cell as troff: `code` in bold, backslashes and the characters a line may
// not start with escaped, every character beyond ASCII as groff's \[uXXXX] (so that the page
// needs no input encoding).
std::string Troff(std::string_view text) {
  std::string out;
  bool code = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      // A UTF-8 sequence: its length from the lead byte, its code point from the payload bits.
      const size_t n = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : 2;
      uint32_t cp = c & (0x7f >> n);
      for (size_t k = 1; k < n && i + k < text.size(); ++k) {
        cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3f);
      }
      out += fmt::format("\\[u{:04X}]", cp);
      i += n - 1;
    } else if (c == '`') {
      out += code ? "\\fR" : "\\fB";
      code = !code;
    } else if (c == '\\') {
      out += "\\e";
    } else if (c == '-') {
      out += "\\-";
    } else {
      out += static_cast<char>(c);
    }
  }
  if (code) out += "\\fR";
  if (!out.empty() && (out[0] == '.' || out[0] == '\'')) out.insert(0, "\\&");
  return out;
}

// Whether the key has an entry: every key but a record without a description (a key whose
// description is missing still gets one, so that the page names every key).
bool Listed(const KnownKey& k) { return !k.meaning.empty() || k.kind != KeyKind::kRecord; }

constexpr char kHeader[] = R"(.\" Generated from the known-keys table of the configuration parser; do not edit.
.TH RAMPART.YAML 5 "" "rampart VERSION" "File Formats Manual"
.SH NAME
rampart.yaml \- configuration file of rampart
.SH SYNOPSIS
.I /etc/rampart/config.yaml
.SH DESCRIPTION
The configuration of
.BR rampart (8)
and
.BR rampartctl (1)
is one YAML mapping.
It is read once at start; there are no environment variables.
Keys are case\-sensitive; unknown keys are reported (one warning line each, with the nearest
known key) and otherwise ignored.
A key with a value replaces the default, also with 0 or an empty text; a key without a value
(null) keeps the default.
A scalar is accepted for a text key.
A duration is a number with the unit
.BR s ,
.BR m ,
.B h
or
.B d
(a bare number is seconds).
.PP
A file that cannot be read, that is not valid YAML or not a mapping, or that has a value of the
wrong type or range ends the start with exit status 2;
.B rampartctl check\-config
.I PATH
checks a file without starting anything.
.SH KEYS
Members of a record are written with a dot:
.B kafka.brokers
is the key
.B brokers
of the mapping
.BR kafka .
)";

constexpr char kFooter[] = R"(.SH EXAMPLE
.nf
name: rampart
rivet_addr: 127.0.0.1:7000
smtp_port: 2525
http_port: 8080
mails:
  ddos@example.com: https://hooks.example.com/notify?token=...
worker_count: 8
kafka: {brokers: [127.0.0.1:9092], groupid: rampart, topic: [player\-login]}
sls: {name: game\-defense, endpoint: 127.0.0.1:8000, access_key_id: id, access_key_secret: secret}
redis: {addr: 127.0.0.1:6379}
nacos: {namespaceid: public, ip: 127.0.0.1, port: 8848}
decisions: {ban_ttl: 12h}
.fi
.SH FILES
.TP
.I /etc/rampart/config.yaml
the configuration the packaged service starts with (readable by the group rampart only: it
holds secrets)
.TP
.I /usr/share/doc/rampart/
the pages the descriptions above name (Deploying, Delivery guarantees, Ban lifecycle, Mail
relay) and the same keys as a table in configuration.md, with what stops a start and how
secrets come from files
.SH SEE ALSO
.BR rampart (8),
.BR rampartctl (1)
)";

}  // namespace

std::string MarkdownRow(const KnownKey& key) {
  std::string out = "| `";
  out += key.path;
  out += "` | ";
  out += key.type;
  out += " | ";
  out += key.default_value;
  out += " | ";
  out += key.meaning;
  out += " |";
  return out;
}

std::vector<std::string> MissingDescriptions() {
  std::vector<std::string> out;
  for (const KnownKey& k : KnownKeys()) {
    if (k.kind == KeyKind::kRecord || (!k.meaning.empty() && !k.type.empty() && !k.default_value.empty())) {
      continue;
    }
    out.push_back("key " + std::string(k.path) +
                  " has no type, default or meaning in kKnownKeys (src/config/known_keys.cc): add them "
                  "to its entry, as {\"" + std::string(k.path) +
                  "\", KeyKind::..., required, \"type\", \"default\", \"meaning\"}, then its row to "
                  "docs/configuration.md's table of keys (tools/keydoc/keydoc markdown prints it)");
  }
  return out;
}

std::string ManPage(std::string_view version) {
  std::string out = kHeader;
  out.replace(out.find("VERSION"), 7, version);
  for (const KnownKey& k : KnownKeys()) {
    if (!Listed(k)) continue;
    out += ".TP\n.B ";
    out += k.path;
    out += "\n(";
    out += Troff(k.type);
    out += "; default ";
    out += Troff(k.default_value);
    out += k.required ? "; required)\n" : ")\n";
    out += k.meaning.empty() ? std::string("(not described yet)") : Troff(k.meaning);
    out += "\n";
  }
  out += kFooter;
  return out;
}

}  // namespace rampart::config
