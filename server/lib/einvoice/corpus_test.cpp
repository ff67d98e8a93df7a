// Reads every sample invoice of the shared corpus and compares number, issue date and the
// three totals with an independent read of the same XML by xmllint (attachments of PDFs
// extracted with pdfdetach). Needs libxml2-utils and poppler-utils.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "lib/einvoice/import.hpp"

namespace kt::einvoice {
namespace {

namespace fs = std::filesystem;

// KT_SHARED_DIR wins. Otherwise the "../shared" folder beside the source directory is used, taken
// from the environment or else from the compile-time KT_SOURCE_DIR. /work/shared is chosen only
// when that folder has no corpus and /work/shared/corpus exists.
fs::path shared_dir() {
  if (const char* d = std::getenv("KT_SHARED_DIR")) return d;
  fs::path beside = std::getenv("KT_SOURCE_DIR") ? fs::path(std::getenv("KT_SOURCE_DIR")) / ".." / "shared"
                                                 : fs::path(KT_SOURCE_DIR) / ".." / "shared";
  if (fs::exists(beside / "corpus") || !fs::exists("/work/shared/corpus")) return beside;
  return "/work/shared";
}

// Wraps s in single quotes for the shell, and turns each embedded quote into close, escaped quote,
// reopen: it's becomes 'it'\''s'.
std::string quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Returns everything the command printed on stdout; stderr is not captured, and the exit status is
// ignored. A popen failure gives an empty string.
std::string run(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  std::array<char, 4096> buf;
  std::size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  pclose(p);
  return out;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string trim(const std::string& s) {
  auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

// local-name() matches elements whatever their namespace prefix, so one path fits every namespaced
// file.
std::string step(const std::string& path) {  // "A/B" → "/*[local-name()='A']/*[local-name()='B']"
  std::string out;
  std::stringstream ss(path);
  std::string part;
  while (std::getline(ss, part, '/')) out += "/*[local-name()='" + part + "']";
  return out;
}

// What xmllint says the invoice holds; fields in the order of the comparison below.
struct Oracle {
  std::string root;
  std::vector<std::string> fields;  // number, date, net, tax, gross
  bool ok = false;                  // xmllint could parse the file
};

// Gives the five field paths for a root name. Any root other than the two CII names gets the UBL
// paths, CreditNote included.
const std::vector<std::string>& layout(const std::string& root) {
  static const std::string ms2 = "SupplyChainTradeTransaction/ApplicableHeaderTradeSettlement/SpecifiedTradeSettlementHeaderMonetarySummation/";
  static const std::string ms1 = "SpecifiedSupplyChainTradeTransaction/ApplicableSupplyChainTradeSettlement/SpecifiedTradeSettlementMonetarySummation/";
  static const std::vector<std::string> cii = {"ExchangedDocument/ID", "ExchangedDocument/IssueDateTime/DateTimeString",
                                               ms2 + "TaxBasisTotalAmount", ms2 + "TaxTotalAmount", ms2 + "GrandTotalAmount"};
  static const std::vector<std::string> cid = {"HeaderExchangedDocument/ID", "HeaderExchangedDocument/IssueDateTime/DateTimeString",
                                               ms1 + "TaxBasisTotalAmount", ms1 + "TaxTotalAmount", ms1 + "GrandTotalAmount"};
  static const std::vector<std::string> ubl = {"ID", "IssueDate", "LegalMonetaryTotal/TaxExclusiveAmount", "TaxTotal/TaxAmount",
                                               "LegalMonetaryTotal/TaxInclusiveAmount"};
  return root == "CrossIndustryInvoice" ? cii : root == "CrossIndustryDocument" ? cid : ubl;
}

// One XPath giving the root name and the fields of all three layouts, so that one xmllint
// run serves many files: results end in "#END#", files xmllint cannot parse print nothing.
std::string oracle_expression() {
  // Each of the three layouts contributes five fields after the root name. A full record therefore
  // splits into 1 + 3×5 = 16 parts, the count that to_oracle requires.
  std::string expr = "concat(local-name(/*)";
  for (const char* root : {"CrossIndustryInvoice", "CrossIndustryDocument", "Invoice"})
    for (const auto& path : layout(root)) expr += ", '#~#', /*" + step(path);
  return expr + ", '#END#')";
}

// Always returns at least one piece, and a trailing separator yields a final empty piece: "a#END#"
// gives {"a", ""}.
std::vector<std::string> split(const std::string& s, const std::string& sep) {
  std::vector<std::string> out;
  for (std::size_t from = 0;;) {
    const std::size_t at = s.find(sep, from);
    out.push_back(s.substr(from, at == std::string::npos ? std::string::npos : at - from));
    if (at == std::string::npos) return out;
    from = at + sep.size();
  }
}

// The root picks where the five fields start: parts 1 to 5 for CrossIndustryInvoice, 6 to 10 for
// CrossIndustryDocument, 11 to 15 for anything else. A record with another part count stays ok =
// false.
Oracle to_oracle(const std::string& record) {
  Oracle o;
  auto parts = split(record, "#~#");
  if (parts.size() != 16) return o;
  o.ok = true;
  o.root = trim(parts[0]);
  const std::size_t base = o.root == "CrossIndustryInvoice" ? 1 : o.root == "CrossIndustryDocument" ? 6 : 11;
  for (std::size_t i = 0; i < 5; ++i) o.fields.push_back(trim(parts[base + i]));
  return o;
}

std::map<std::string, Oracle> xmllint_read(const std::vector<std::string>& paths) {
  std::map<std::string, Oracle> out;
  const std::string cmd = "xmllint --nonet --xpath " + quote(oracle_expression());
  // Files are read in batches of 40 per xmllint process to keep the process count low.
  for (std::size_t b = 0; b < paths.size(); b += 40) {
    const std::vector<std::string> batch(paths.begin() + b, paths.begin() + std::min(paths.size(), b + 40));
    std::string args;
    for (const auto& p : batch) args += " " + quote(p);
    auto records = split(run(cmd + args + " 2>/dev/null"), "#END#");
    records.pop_back();  // after the last terminator
    // An unparsable file prints nothing, so a count mismatch means the records no longer line up
    // with the paths. Valid output for a single file splits into exactly two pieces.
    if (records.size() == batch.size()) {
      for (std::size_t i = 0; i < batch.size(); ++i) out[batch[i]] = to_oracle(records[i]);
    } else {  // some file did not parse: ask file by file to keep the pairing
      for (const auto& p : batch) {
        auto one = split(run(cmd + " " + quote(p) + " 2>/dev/null"), "#END#");
        out[p] = one.size() == 2 ? to_oracle(one[0]) : Oracle{};
      }
    }
  }
  return out;
}

// CreditNote counts as an invoice root, and layout reads it with the UBL paths.
bool is_invoice_root(const std::string& root) {
  return root == "CrossIndustryInvoice" || root == "CrossIndustryDocument" || root == "Invoice" || root == "CreditNote";
}

// Independent of the reader's rules: decimal text → cents via long double.
std::string oracle_cents(const std::string& text) {
  // A comma becomes a dot, and the whole text must parse: "19,99" gives 1999. Empty or partly
  // numeric text gives "-", the same marker cents() uses for an absent value, so both compare
  // equal.
  if (text.empty()) return "-";
  std::string t = text;
  std::replace(t.begin(), t.end(), ',', '.');
  char* end = nullptr;
  long double v = std::strtold(t.c_str(), &end);
  if (end == t.c_str() || *end) return "-";
  return std::to_string(std::llround(v * 100));
}

std::string oracle_date(const std::string& t) {
  // Eight digits (YYYYMMDD) become YYYY-MM-DD. Longer text with dashes at positions 4 and 7 is cut
  // to its first ten characters, which drops any time part.
  if (t.size() == 8 && std::all_of(t.begin(), t.end(), ::isdigit)) return t.substr(0, 4) + "-" + t.substr(4, 2) + "-" + t.substr(6, 2);
  if (t.size() >= 10 && t[4] == '-' && t[7] == '-') return t.substr(0, 10);
  return "-";
}

std::string cents(const std::optional<std::int64_t>& v) { return v ? std::to_string(*v) : "-"; }

struct Counts {
  int read = 0, with_notes = 0, refused = 0, compared = 0, no_oracle = 0;
};

// Skips when the corpus or the tools are absent. It requires more than 400 files and more than 350
// comparisons, so a corpus that shrinks fails the test instead of passing quietly.
TEST(Corpus, EveryInvoiceMatchesAnIndependentRead) {
  const fs::path corpus = shared_dir() / "corpus";
  if (!fs::exists(corpus)) GTEST_SKIP() << "no corpus at " << corpus;
  if (run("command -v xmllint pdfdetach").empty()) GTEST_SKIP() << "xmllint or pdfdetach missing";

  std::vector<fs::path> files;
  for (const auto& e : fs::recursive_directory_iterator(corpus)) {
    if (!e.is_regular_file()) continue;
    std::string ext = e.path().extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(), ::tolower);
    if (ext == ".xml" || ext == ".pdf") files.push_back(e.path());
  }
  // Sorting fixes the order of processing and of the printed report.
  std::sort(files.begin(), files.end());
  ASSERT_GT(files.size(), 400u);

  const fs::path tmp = fs::path(::testing::TempDir()) / "kt_corpus_attachments";
  fs::remove_all(tmp);
  fs::create_directories(tmp);

  // The independent side first: every attachment extracted by pdfdetach, every XML read by xmllint.
  std::map<fs::path, std::vector<std::pair<std::string, std::string>>> attachments;  // pdf → (name, extracted file)
  std::vector<std::string> xml_paths;
  int k = 0;
  for (const auto& file : files) {
    if (file.extension() != ".pdf") {
      xml_paths.push_back(file.string());
      continue;
    }
    auto lines = split(run("pdfdetach -list " + quote(file.string()) + " 2>/dev/null"), "\n");
    auto& list = attachments[file];
    for (std::size_t i = 1; i < lines.size(); ++i) {
      if (lines[i].find(':') == std::string::npos) continue;
      const std::string name = trim(lines[i].substr(lines[i].find(':') + 1));
      const fs::path out = tmp / ("a" + std::to_string(++k) + ".xml");
      run("pdfdetach -save " + std::to_string(i) + " -o " + quote(out.string()) + " " + quote(file.string()) + " 2>/dev/null");
      list.emplace_back(name, out.string());
      xml_paths.push_back(out.string());
    }
  }
  // Every extracted attachment and standalone XML is read by xmllint before any import runs.
  const std::map<std::string, Oracle> oracles = xmllint_read(xml_paths);

  const ImportOptions options{std::string("DE123456789"), std::string("Testbereich")};
  Counts counts;
  std::map<std::string, int> refusal_kinds;
  std::vector<std::string> not_comparable;

  for (const auto& file : files) {
    const std::string rel = fs::relative(file, corpus).string();
    SCOPED_TRACE(rel);
    const bool pdf = file.extension() == ".pdf";
    auto result = import_invoice(read_file(file), file.filename().string(), "", options);

    // Which XML the independent side reads: for a PDF the first invoice attachment with a
    // well-known name, else the first invoice attachment.
    std::optional<std::string> attachment;
    Oracle oracle;
    bool oracle_failed = false;
    // A PDF's oracle is the first attachment with one of the listed names, else the first with an
    // invoice root. A parse failure in any attachment sets oracle_failed.
    if (pdf) {
      std::optional<std::pair<std::string, Oracle>> first, preferred;
      for (const auto& [name, path] : attachments[file]) {
        const Oracle& o = oracles.at(path);
        if (!o.ok) oracle_failed = true;
        if (!is_invoice_root(o.root)) continue;
        std::string lower = name;
        std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
        if (!preferred && (lower == "factur-x.xml" || lower == "zugferd-invoice.xml" || lower == "xrechnung.xml" || lower == "cii.xml"))
          preferred = std::make_pair(name, o);
        if (!first) first = std::make_pair(name, o);
      }
      // If no attachment has an invoice root, the oracle keeps an empty root, and a successful
      // read is then handled as not comparable.
      if (auto& chosen = preferred ? preferred : first) {
        attachment = chosen->first;
        oracle = chosen->second;
      }
    } else {
      oracle = oracles.at(file.string());
      oracle_failed = !oracle.ok;
    }

    if (auto* err = std::get_if<ReadError>(&result)) {
      ++counts.refused;
      // Refusals are grouped by the message text before the first of the listed punctuation
      // characters.
      ++refusal_kinds[err->message.substr(0, err->message.find_first_of(":.—"))];
      std::printf("[corpus]   refused: %s: %s\n", rel.c_str(), err->message.substr(0, 100).c_str());
      // Only files without an invoice (or XML that xmllint cannot parse either) may be refused.
      EXPECT_TRUE(!is_invoice_root(oracle.root)) << err->message;
      continue;
    }
    const ImportResult& r = std::get<ImportResult>(result);
    ++counts.read;
    if (!r.hinweise.empty()) ++counts.with_notes;
    // A file the reader accepted while the oracle found no invoice root is allowed only when
    // xmllint itself failed on that file.
    if (!is_invoice_root(oracle.root)) {
      // Read by the lenient parser although xmllint rejects the XML (e.g. a bad encoding label).
      EXPECT_TRUE(oracle_failed) << "read, but xmllint finds no invoice in it";
      not_comparable.push_back(rel);
      continue;
    }
    if (pdf) {
      // The reader must name the same attachment that the oracle chose.
      EXPECT_EQ(r.ausPdfAnhang, attachment);
    }
    ++counts.compared;
    const Invoice& inv = r.rechnung;
    const bool ubl = oracle.root == "Invoice" || oracle.root == "CreditNote";
    EXPECT_EQ(inv.nummer.value_or(""), oracle.fields[0]);
    // UBL dates are compared as written, with empty mapped to "-". CII dates are normalised by
    // oracle_date first.
    EXPECT_EQ(inv.datum.value_or("-"), ubl ? (oracle.fields[1].empty() ? "-" : oracle.fields[1]) : oracle_date(oracle.fields[1]));
    EXPECT_EQ(cents(inv.nettoCent), oracle_cents(oracle.fields[2]));
    EXPECT_EQ(cents(inv.steuerCent), oracle_cents(oracle.fields[3]));
    EXPECT_EQ(cents(inv.bruttoCent), oracle_cents(oracle.fields[4]));
  }

  for (const auto& f : not_comparable) std::printf("[corpus]   read, xmllint cannot parse it: %s\n", f.c_str());
  std::printf("[corpus] %zu files: read %d (with notes %d), refused %d; compared with xmllint: %d\n", files.size(),
              counts.read, counts.with_notes, counts.refused, counts.compared);
  for (const auto& [kind, n] : refusal_kinds) std::printf("[corpus]   refused %3d× %s\n", n, kind.c_str());
  fs::remove_all(tmp);
  EXPECT_GT(counts.compared, 350);
}

}  // namespace
}  // namespace kt::einvoice
