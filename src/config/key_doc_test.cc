#include "config/key_doc.h"

#include <gtest/gtest.h>

#include <dirent.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "testing/shell.h"

namespace rampart::config {
namespace {

constexpr char kConfigurationPage[] = "docs/configuration.md";

// The key of a Markdown table row that starts with a code span ("| `redis.addr` | ..."), or
// empty for any other line.
std::string RowKey(const std::string& line) {
  if (line.rfind("| `", 0) != 0) return "";
  const size_t end = line.find('`', 3);
  return end == std::string::npos ? "" : line.substr(3, end - 3);
}

// The rows of the table of keys in `text` (the table under "| key | type | default | meaning |"),
// each key with every row that names it, in page order.
std::map<std::string, std::vector<std::string>> TableRows(const std::string& text) {
  std::istringstream in(text);
  std::map<std::string, std::vector<std::string>> rows;
  std::string line;
  bool in_table = false;
  while (std::getline(in, line)) {
    if (line == "| key | type | default | meaning |") {
      in_table = true;
      continue;
    }
    if (!in_table) continue;
    if (line.empty()) break;
    const std::string key = RowKey(line);
    if (!key.empty()) rows[key].push_back(line);  // skips the |---| line
  }
  return rows;
}

// What is wrong with `page` (the text of docs/configuration.md) as the documentation of the
// known keys: a key without its row, a row not made from the key's entry, a key with more than
// one row, a row of a key the parser does not know. Empty when the table is the known-keys table.
std::vector<std::string> TableProblems(const std::string& page) {
  std::vector<std::string> problems;
  std::map<std::string, std::vector<std::string>> rows = TableRows(page);
  if (rows.empty()) return {"no table of keys (\"| key | type | default | meaning |\") in docs/configuration.md"};
  for (const KnownKey& k : KnownKeys()) {
    if (k.meaning.empty()) continue;
    const std::string want = MarkdownRow(k);
    auto it = rows.find(std::string(k.path));
    if (it == rows.end()) {
      problems.push_back("docs/configuration.md's table of keys lacks " + std::string(k.path) +
                         ": add this row, made from its entry in src/config/known_keys.cc:\n" + want);
      continue;
    }
    if (it->second.size() > 1) {
      problems.push_back("docs/configuration.md's table of keys has " + std::to_string(it->second.size()) +
                         " rows of " + std::string(k.path) + ": keep one");
    }
    for (const std::string& row : it->second) {
      if (row != want) {
        problems.push_back("docs/configuration.md's row of " + std::string(k.path) +
                           " differs from its entry in src/config/known_keys.cc (which rampart.yaml(5) is "
                           "made from): change one so that they agree\n  page: " + row + "\n  want: " + want);
      }
    }
    rows.erase(it);
  }
  for (const auto& [key, lines] : rows) {
    problems.push_back("docs/configuration.md's table of keys names " + key +
                       ", which kKnownKeys in src/config/known_keys.cc does not document: add it there with "
                       "its type, default and meaning, or drop the row:\n" + lines.front());
  }
  return problems;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The known-keys table is the one source of the parser's keys, docs/configuration.md's table of
// keys and rampart.yaml(5): a key added, changed or dropped in one place and not the other fails
// here, saying what to add where.
TEST(KeyDocTest, ConfigurationPageTableIsTheKnownKeysTable) {
  for (const std::string& missing : MissingDescriptions()) ADD_FAILURE() << missing;
  const std::string page = ReadFile(rampart::testing::SourcePath(kConfigurationPage));
  ASSERT_FALSE(page.empty()) << "cannot read " << kConfigurationPage;
  for (const std::string& problem : TableProblems(page)) ADD_FAILURE() << problem;
}

// The check itself, on pages with one fault each: it must name the fault, so that the test above
// cannot pass over a page that lost, doubled, altered or invented a row.
TEST(KeyDocTest, TableProblemsNamesEachFaultOfAPage) {
  std::string table = "intro\n\n| key | type | default | meaning |\n|---|---|---|---|\n";
  for (const KnownKey& k : KnownKeys()) {
    if (!k.meaning.empty()) table += MarkdownRow(k) + "\n";
  }
  // A later table of the page is not the table of keys.
  const std::string good = table + "\nafter the table\n\n| `kafka.topic` | another table |\n";
  ASSERT_EQ(TableProblems(good), std::vector<std::string>{});

  auto without = [&](const std::string& key) {
    std::string page = good;
    const std::string row = MarkdownRow(*FindKnownKey(key)) + "\n";
    page.erase(page.find(row), row.size());
    return page;
  };
  auto with_extra = [&](const std::string& line) {
    std::string page = good;
    page.insert(page.find("\n\nafter the table"), "\n" + line);
    return page;
  };
  std::string altered = good;
  const std::string default_1 = "| `worker_count` | int | 1 |";
  altered.replace(altered.find(default_1), default_1.size(), "| `worker_count` | int | 8 |");

  struct Case {
    const char* what;
    std::string page;
    std::string problem;  // the start of the one problem named
  };
  const std::vector<Case> cases = {
      {"a row dropped", without("redis.addr"), "docs/configuration.md's table of keys lacks redis.addr: add this row"},
      {"a row twice", with_extra(MarkdownRow(*FindKnownKey("nacos.port"))),
       "docs/configuration.md's table of keys has 2 rows of nacos.port: keep one"},
      {"a row's default changed", altered, "docs/configuration.md's row of worker_count differs from its entry"},
      {"a key the parser does not know", with_extra("| `redis.adr` | text | empty | typo |"),
       "docs/configuration.md's table of keys names redis.adr, which kKnownKeys"},
      {"no table at all", "# Configuration\n", "no table of keys"},
  };
  for (const Case& c : cases) {
    const std::vector<std::string> problems = TableProblems(c.page);
    ASSERT_EQ(problems.size(), 1u) << c.what;
    EXPECT_EQ(problems[0].rfind(c.problem, 0), 0u) << c.what << ": " << problems[0];
  }
}

// Each key is documented once, in docs/configuration.md: no other page of docs/ (or the README)
// has a row of its own for a known key, which could drift from the generated one.
TEST(KeyDocTest, NoOtherPageHasARowOfAKey) {
  std::set<std::string> keys;
  for (const KnownKey& k : KnownKeys()) keys.insert(std::string(k.path));
  std::vector<std::string> pages = {"README.md"};
  const std::string docs = rampart::testing::SourcePath("docs");
  DIR* dir = opendir(docs.c_str());
  ASSERT_NE(dir, nullptr) << docs;
  while (dirent* e = readdir(dir)) {
    const std::string name = e->d_name;
    if (name.size() > 3 && name.substr(name.size() - 3) == ".md" && name != "configuration.md") {
      pages.push_back("docs/" + name);
    }
  }
  closedir(dir);
  ASSERT_GT(pages.size(), 3u) << "docs/ holds no pages";
  for (const std::string& page : pages) {
    std::istringstream in(ReadFile(rampart::testing::SourcePath(page)));
    std::string line;
    for (int n = 1; std::getline(in, line); ++n) {
      const std::string key = RowKey(line);
      EXPECT_FALSE(keys.count(key)) << page << ":" << n << " has a table row of the key " << key
                                    << ", which docs/configuration.md documents: link there instead";
    }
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
