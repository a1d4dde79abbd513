// keydoc: the configuration reference from the known-keys table of the parser.
//
//   keydoc man VERSION   the troff source of rampart.yaml(5) on standard output
//   keydoc markdown      the rows of the table of keys in docs/configuration.md, in table order
//
// Exit status 0, or 2 for bad arguments. A key without its description is named on standard
// error (the unit test of config/key_doc fails on it) and still listed, so that the build goes
// on.
#include <iostream>
#include <string_view>

#include "config/key_doc.h"

int main(int argc, char** argv) {
  using namespace rampart::config;
  const std::string_view what = argc >= 2 ? argv[1] : "";
  if (!((what == "man" && argc == 3) || (what == "markdown" && argc == 2))) {
    std::cerr << "usage: keydoc man VERSION | keydoc markdown\n";
    return 2;
  }
  for (const std::string& line : MissingDescriptions()) std::cerr << "keydoc: " << line << "\n";
  if (what == "man") {
    std::cout << ManPage(argv[2]);
  } else {
    for (const KnownKey& k : KnownKeys()) {
      if (!k.meaning.empty() || k.kind != KeyKind::kRecord) std::cout << MarkdownRow(k) << "\n";
    }
  }
  return 0;
}
