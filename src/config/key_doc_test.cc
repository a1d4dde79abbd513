#include "config/key_doc.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "testing/shell.h"

namespace rampart::config {
namespace {

// The rows of README.md's configuration table by key.
std::map<std::string, std::string> ReadmeRows() {
  std::ifstream in(rampart::testing::SourcePath("README.md"));
  std::map<std::string, std::string> rows;
  std::string line;
  bool in_table = false;
  while (std::getline(in, line)) {
    if (line == "| key | type | default | meaning |") {
      in_table = true;
      continue;
    }
    if (!in_table) continue;
    if (line.empty()) break;
    if (line.rfind("| `", 0) != 0) continue;  // the |---| line
    const size_t end = line.find('`', 3);
    rows[line.substr(3, end - 3)] = line;
  }
  return rows;
}

// The known-keys table is the one source of the parser's keys, README.md's configuration table
// and rampart.yaml(5): a key added, changed or dropped in one place and not the other fails here,
// saying what to add where.
TEST(KeyDocTest, ReadmeConfigurationTableIsTheKnownKeysTable) {
  for (const std::string& missing : MissingDescriptions()) ADD_FAILURE() << missing;
  std::map<std::string, std::string> readme = ReadmeRows();
  ASSERT_FALSE(readme.empty()) << "no configuration table found in README.md";
  for (const KnownKey& k : KnownKeys()) {
    if (k.meaning.empty()) continue;
    const std::string want = MarkdownRow(k);
    auto it = readme.find(std::string(k.path));
    if (it == readme.end()) {
      ADD_FAILURE() << "README.md's configuration table (section Configuration) lacks " << k.path
                    << ": add this row, made from its entry in src/config/known_keys.cc:\n"
                    << want;
      continue;
    }
    EXPECT_EQ(it->second, want) << "README.md's row of " << k.path << " differs from its entry in "
                                << "src/config/known_keys.cc (which rampart.yaml(5) is made from): "
                                << "change one so that they agree";
    readme.erase(it);
  }
  for (const auto& [key, row] : readme) {
    ADD_FAILURE() << "README.md's configuration table names " << key << ", which kKnownKeys in "
                  << "src/config/known_keys.cc does not document: add it there with its type, default and "
                  << "meaning, or drop the row:\n" << row;
  }
}

// What a reader of the man page gets for one entry: the key in bold, its type, default and
// whether it is required, Markdown code spans in bold, dashes as troff's minus.
TEST(KeyDocTest, ManPageHasAnEntryPerDocumentedKey) {
  const std::string page = ManPage("1.2.3");
  EXPECT_EQ(page.find(".TH RAMPART.YAML 5 \"\" \"rampart 1.2.3\""), page.find(".TH"));
  EXPECT_NE(page.find(".TP\n.B kafka.topic\n(list of text; default none; required)\ntopics to consume\n"),
            std::string::npos);
  EXPECT_NE(page.find(".TP\n.B decisions.expiry_check\n(duration; default \\fB1s\\fR)\n"), std::string::npos);
  EXPECT_NE(page.find("minimum level of the process logger: \\-1 debug,"), std::string::npos);
  // Characters beyond ASCII as groff's escapes: the page needs no input encoding.
  EXPECT_NE(page.find("recipient mailbox \\[u2192] webhook URL"), std::string::npos);
  EXPECT_NE(page.find("(map text \\[u2192] text; default none)"), std::string::npos);
  size_t entries = 0;
  for (const KnownKey& k : KnownKeys()) {
    if (k.meaning.empty() && k.kind == KeyKind::kRecord) continue;
    ++entries;
    EXPECT_NE(page.find(".B " + std::string(k.path) + "\n"), std::string::npos) << k.path;
  }
  size_t tp = 0;
  for (size_t at = page.find(".TP\n.B "); at != std::string::npos; at = page.find(".TP\n.B ", at + 1)) ++tp;
  EXPECT_EQ(tp, entries);
  // No line of a meaning starts a troff request by accident.
  std::istringstream lines(page);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty() || line[0] != '.') continue;
    EXPECT_TRUE(line.rfind(".TP", 0) == 0 || line.rfind(".B", 0) == 0 || line.rfind(".SH", 0) == 0 ||
                line.rfind(".TH", 0) == 0 || line.rfind(".I", 0) == 0 || line.rfind(".PP", 0) == 0 ||
                line.rfind(".nf", 0) == 0 || line.rfind(".fi", 0) == 0 || line.rfind(".\\\"", 0) == 0)
        << line;
  }
}

}  // namespace
}  // namespace rampart::config
