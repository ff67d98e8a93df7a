/*
 * Drives the function through the full /functions/v1 dispatch against a SQLite test database and a
 * real file store. The fixture creates two workspaces: an owner and a guest in one, and a stranger
 * owning the other. It also writes a company profile with a VAT id to the first. Each test posts a
 * request whose bearer header the fixture's identify turns into a user, then checks the status and
 * the JSON body. The tests cover plain upload, form-data, stored PDFs, buyer notes, every refusal
 * message and the size limit.
 */
#include "modules/finance/functions/erechnung_import.hpp"

#include <gtest/gtest.h>

#include "lib/einvoice/test_samples.hpp"
#include "lib/pdf/test_pdf.hpp"
#include "platform/access/memberships.hpp"
#include "platform/access/schema.hpp"
#include "platform/access/testing.hpp"
#include "platform/functions/functions.hpp"
#include "platform/storage/storage.hpp"

namespace kt::modules::finance {
namespace {

namespace json = boost::json;
namespace samples = kt::einvoice::samples;

// These are fixed user ids; call sends them as "Bearer user:<id>", and identify turns that back
// into the user.
const std::string kOwner = "aaaaaaaa-0000-4000-8000-000000000001";
const std::string kStranger = "aaaaaaaa-0000-4000-8000-000000000002";
const std::string kGuest = "aaaaaaaa-0000-4000-8000-000000000003";

// The real pieces: SQLite database with the access and storage tables, the file store and the
// /functions/v1 dispatch with this function.
class ErechnungTest : public ::testing::Test {
 protected:
  // Members are built in declaration order (db, bus, store, fns), so db and its engine exist
  // before store and fns use them.
  ErechnungTest()
      : db([](Registry& r) {
          access::register_schema(r);
          storage::register_schema(r);
          register_erechnung_import(r);
        }),
        store(*db.engine, identify, storage::Options{db.dir}),
        fns(*db.engine, db.reg, bus, identify, functions::Options{}, nullptr, &store) {
    ws = db.add_workspace("Agentur Nord");
    other_ws = db.add_workspace("Fremdfirma");
    db.add_member(ws, kOwner, access::kOwnerRoleId);
    db.add_member(ws, kGuest, access::kGuestRoleId);
    db.add_member(other_ws, kStranger, access::kOwnerRoleId);
    auto conn = db.engine->acquire();
    // The VAT id is stored with spaces and dots so the buyer note can be shown quoting it exactly
    // as written.
    conn->query("UPDATE workspaces SET company = ? WHERE id = ?",
                {std::string(R"({"name":"Agentur Nord GmbH","vat_id":"DE 111.111.111"})"), ws});
  }

  // "Bearer user:" is 12 characters, so substr(12) is the user id; any other header yields an
  // anonymous Caller.
  static access::Caller identify(const http::Request& req) {
    std::string_view auth = req.header("authorization");
    if (auth.starts_with("Bearer user:")) return testing::TestDb::user(std::string(auth.substr(12)));
    return access::Caller{};
  }

  struct Reply {
    int status;
    json::value body;
  };
  // Always a POST with the given user's bearer. The body must parse as JSON or the test fails, so
  // error replies have to be JSON too.
  Reply call(std::string query, std::string body, std::string content_type, const std::string& user = kOwner) {
    http::Request r;
    r.method = "POST";
    r.path = "/functions/v1/erechnung-lesen";
    r.query = std::move(query);
    r.body = std::move(body);
    r.headers = {{"Content-Type", std::move(content_type)}, {"Authorization", "Bearer user:" + user}};
    auto res = fns.handle(r);
    boost::system::error_code ec;
    json::value v = json::parse(res.body, ec);
    EXPECT_FALSE(ec) << res.body;
    return {res.status, v};
  }
  Reply upload(const std::string& bytes, const std::string& name, const std::string& type, const std::string& user = kOwner,
               const std::string& workspace = "") {
    // The workspace defaults to the fixture's own, and the name goes into the query unescaped.
    return call("workspace_id=" + (workspace.empty() ? ws : workspace) + "&name=" + name, bytes, type, user);
  }
  // The query is left empty, so handle takes the stored-object path and reads the JSON body.
  Reply stored(const std::string& key, const std::string& user = kOwner, const std::string& workspace = "") {
    return call("", json::serialize(json::object{{"workspace_id", workspace.empty() ? ws : workspace}, {"storage_key", key}}),
                "application/json", user);
  }
  // Returns a "<kein error: …>" marker instead of throwing, so a table case without an error
  // string can still be reported by name.
  static std::string error_of(const Reply& r) {
    auto* e = r.body.is_object() ? r.body.as_object().if_contains("error") : nullptr;
    return e && e->is_string() ? std::string(e->as_string()) : "<kein error: " + json::serialize(r.body) + ">";
  }

  testing::TestDb db;
  changes::Bus bus;
  storage::Service store;
  functions::Service fns;
  std::string ws, other_ws;
};

// The sample's buyer carries a VAT id that differs from the workspace's, so the importer adds a
// buyer note.
std::string buyer_with_vat() {
  samples::CiiParts p;
  p.buyer = "<ram:BuyerTradeParty><ram:Name>Kunde AG</ram:Name><ram:SpecifiedTaxRegistration>"
            "<ram:ID schemeID=\"VA\">DE999999999</ram:ID></ram:SpecifiedTaxRegistration></ram:BuyerTradeParty>";
  return samples::cii(p);
}

TEST_F(ErechnungTest, UploadedXmlIsReadWithTheWorkspaceVatId) {
  // The file name is percent-encoded in the query, and the content type carries a charset
  // parameter that media_type strips. 11900 gross with 1900 tax means 10000 net.
  auto r = call("workspace_id=" + ws + "&name=Rechnung%20M%C3%A4rz.xml", buyer_with_vat(), "text/xml; charset=utf-8");
  ASSERT_EQ(r.status, 200) << json::serialize(r.body);
  const auto& o = r.body.as_object();
  EXPECT_EQ(o.at("rechnung").at("nummer"), "RE-2024-001");
  EXPECT_EQ(o.at("rechnung").at("bruttoCent"), 11900);
  EXPECT_EQ(o.at("extraktion").at("steuer_cent"), 1900);
  EXPECT_EQ(o.at("steuerkategorie"), "standard");
  EXPECT_TRUE(o.at("ausPdfAnhang").is_null());
  // The buyer check compares with company.vat_id and quotes it as written.
  const std::string note =
      "Diese Rechnung ist an Kunde AG (USt-IdNr. DE999999999) adressiert, nicht an diesen Bereich (DE 111.111.111). "
      "Bitte prüfen, ob sie überhaupt hierher gehört.";
  EXPECT_EQ(o.at("hinweise"), json::array{note});
}

TEST_F(ErechnungTest, OwnVatIdWrittenDifferentlyGivesNoBuyerNote) {
  auto conn = db.engine->acquire();
  // The stored id differs from the buyer's only in case, spaces and a hyphen, and no note appears,
  // so the comparison ignores those differences.
  conn->query("UPDATE workspaces SET company = ? WHERE id = ?", {std::string(R"({"vat_id":"de-999 999 999"})"), ws});
  auto r = upload(buyer_with_vat(), "r.xml", "application/xml");
  ASSERT_EQ(r.status, 200) << json::serialize(r.body);
  EXPECT_EQ(r.body.at("hinweise"), json::array{});
}

TEST_F(ErechnungTest, FormDataUploadIsReadFromItsFilePart) {
  std::string pdf = kt::pdf::testing::make_pdf({{"factur-x.xml", samples::cii()}});
  // A hand-built body with one file part whose Content-Type is application/pdf. The same outer
  // type with a body that is not multipart must give 400.
  std::string body = "--b0undary\r\nContent-Disposition: form-data; name=\"\"; filename=\"x\"\r\n"
                     "Content-Type: application/pdf\r\n\r\n" + pdf + "\r\n--b0undary--\r\n";
  auto r = call("workspace_id=" + ws + "&name=beleg", body, "multipart/form-data; boundary=b0undary");
  ASSERT_EQ(r.status, 200) << json::serialize(r.body);
  EXPECT_EQ(r.body.at("ausPdfAnhang"), "factur-x.xml");
  auto bad = call("workspace_id=" + ws + "&name=beleg", "kein multipart", "multipart/form-data; boundary=b0undary");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(error_of(bad), "Die Anfrage enthält keine Datei.");
}

TEST_F(ErechnungTest, StoredPdfIsReadFromItsAttachment) {
  std::string pdf = kt::pdf::testing::make_pdf({{"factur-x.xml", samples::cii()}});
  store.put("documents", ws + "/belege/eingang.pdf", "application/pdf", pdf, false);
  auto r = stored(ws + "/belege/eingang.pdf");
  ASSERT_EQ(r.status, 200) << json::serialize(r.body);
  EXPECT_EQ(r.body.at("ausPdfAnhang"), "factur-x.xml");
  EXPECT_EQ(r.body.at("extraktion").at("brutto_cent"), 11900);
  EXPECT_EQ(r.body.at("extraktion").at("quelle"), "erechnung");

  // A guest may view documents, so may read them too.
  EXPECT_EQ(stored(ws + "/belege/eingang.pdf", kGuest).status, 200);
}

// The key has no extension, so only the content type stored with the object can mark it as a PDF.
TEST_F(ErechnungTest, StoredFileTypeComesFromTheStore) {
  // No ".pdf" in the key: the stored content type decides that it is a PDF.
  std::string pdf = kt::pdf::testing::make_pdf({{"cii.xml", samples::cii()}});
  store.put("documents", ws + "/eingang/beleg-1", "application/pdf", pdf, false);
  auto r = stored(ws + "/eingang/beleg-1");
  ASSERT_EQ(r.status, 200) << json::serialize(r.body);
  EXPECT_EQ(r.body.at("ausPdfAnhang"), "cii.xml");
}

TEST_F(ErechnungTest, Refusals) {
  // One readable invoice stored under the other workspace, and a PDF without an attachment under
  // the fixture's own.
  store.put("documents", other_ws + "/belege/fremd.xml", "text/xml", samples::cii(), false);
  store.put("documents", ws + "/belege/scan.pdf", "application/pdf", kt::pdf::testing::make_pdf({}), false);
  const std::string not_invoice =
      "Das ist keine E-Rechnung nach EN 16931 — weder CrossIndustryInvoice (ZUGFeRD/Factur-X) noch UBL (XRechnung).";
  const std::string no_attachment =
      "Dieses PDF enthält keine eingebettete E-Rechnung — es ist vermutlich ein gescannter oder gedruckter Beleg. "
      "Bitte die Werte von Hand eintragen.";
  struct Case {
    const char* what;
    Reply reply;
    int status;
    std::string error;
  };
  // Every request runs while the array is initialised, before any check, so each case gets a fresh
  // call.
  const Case cases[] = {
      {"not an invoice", upload("<html><body>Hallo</body></html>", "seite.xml", "text/xml"), 422, not_invoice},
      {"empty upload", upload("", "leer.xml", "text/xml"), 422, not_invoice},
      {"broken XML", upload("<Invoice><ID>1</Invoice>", "kaputt.xml", "text/xml"), 422, ""},
      {"PDF without attachment", stored(ws + "/belege/scan.pdf"), 422, no_attachment},
      {"not a member (upload)", upload(samples::cii(), "r.xml", "text/xml", kStranger), 403, std::string(kKeinZugriff)},
      {"not a member (stored)", stored(ws + "/belege/scan.pdf", kStranger), 403, std::string(kKeinZugriff)},
      {"foreign key under own workspace", stored(other_ws + "/belege/fremd.xml"), 403, std::string(kFremderSchluessel)},
      {"foreign workspace named", stored(other_ws + "/belege/fremd.xml", kOwner, other_ws), 403, std::string(kKeinZugriff)},
      {"path escape", stored(ws + "/../" + other_ws + "/belege/fremd.xml"), 400, std::string(kUngueltigerSchluessel)},
      {"absolute path", stored("/" + ws + "/x.xml"), 400, std::string(kUngueltigerSchluessel)},
      {"missing object", stored(ws + "/belege/gibtsnicht.xml"), 404, std::string(kDateiFehlt)},
      {"no workspace (upload)", call("workspace_id=&name=r.xml", samples::cii(), "text/xml"), 400, std::string(kKeinBereich)},
      {"no workspace (stored)", call("", R"({"storage_key":"x/y.xml"})", "application/json"), 400, std::string(kKeinBereich)},
      {"no key", call("", R"({"workspace_id":")" + ws + "\"}", "application/json"), 400, ""},
      {"body not JSON", call("", "%PDF-1.4", "application/pdf"), 400, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.reply.status, c.status) << c.what << ": " << json::serialize(c.reply.body);
    std::string e = error_of(c.reply);
    // An empty expectation only requires that some error string is present.
    if (c.error.empty()) EXPECT_FALSE(e.starts_with("<kein")) << c.what << ": " << e;
    else EXPECT_EQ(e, c.error) << c.what;
  }
  // rfind with position 0 returns 0 only when the message starts with the given prefix.
  EXPECT_EQ(error_of(upload("<Invoice><ID>1</Invoice>", "kaputt.xml", "text/xml")).rfind("Die Datei ist kein gültiges XML: ", 0), 0u);
}

TEST_F(ErechnungTest, TooLargeFileGetsTheGermanMessage) {
  // 9 MiB of spaces. The 422 status, the one handle gives to reader refusals, shows that the size
  // limit and the message come from the reader.
  std::string big(8 * 1024 * 1024 + 1024 * 1024, ' ');
  auto r = upload(big, "gross.pdf", "application/pdf");
  EXPECT_EQ(r.status, 422);
  EXPECT_EQ(error_of(r),
            "Die Datei ist 9.0 MB groß und damit zu groß zum Einlesen. Bitte die Werte von Hand eintragen — der Beleg ist gespeichert.");
}

}  // namespace
}  // namespace kt::modules::finance
