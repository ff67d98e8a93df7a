/*
 * Tests for_each_embedded_file on PDFs built by make_pdf: every place a file can be attached,
 * every stream encoding, duplicate references, broken entries, an early stop, unopenable and
 * encrypted input, and the per-file and total decode limits. read_all collects every visited file
 * in order; the bomb test also measures time and peak memory.
 */
#include "lib/pdf/embedded_files.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>

#include "lib/pdf/test_pdf.hpp"

namespace kt::pdf {
namespace {

using testing::Attachment;
using testing::Encoding;
using testing::Place;

// The visitor always returns true, so the walk covers every place.
std::vector<EmbeddedFile> read_all(const std::string& pdf, EmbeddedFileLimits limits = {}) {
  std::vector<EmbeddedFile> out;
  for_each_embedded_file(pdf, limits, [&](EmbeddedFile&& f) {
    out.push_back(std::move(f));
    return true;
  });
  return out;
}

struct PlaceCase {
  const char* label;
  Place place;
};

class EveryPlace : public ::testing::TestWithParam<PlaceCase> {};

// Both files sit in the same place, so order, names and relationships must survive each route,
// including a /Kids cycle that must neither loop nor repeat files.
TEST_P(EveryPlace, FindsBothFilesInOrderWithNameAndRelationship) {
  const std::string pdf = testing::make_pdf(
      {{"a.xml", "<first/>", Encoding::plain, "Data"}, {"b.xml", "<second/>", Encoding::zlib, "Alternative"}},
      GetParam().place);
  auto files = read_all(pdf);
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].name, "a.xml");
  EXPECT_EQ(files[0].data, "<first/>");
  EXPECT_EQ(files[0].relationship, "Data");
  EXPECT_EQ(files[1].name, "b.xml");
  EXPECT_EQ(files[1].data, "<second/>");
  EXPECT_EQ(files[1].relationship, "Alternative");
}

INSTANTIATE_TEST_SUITE_P(Places, EveryPlace,
                         ::testing::Values(PlaceCase{"flat", Place::name_tree}, PlaceCase{"kids", Place::kids},
                                           PlaceCase{"kids_cycle", Place::kids_cycle},
                                           PlaceCase{"catalog_af", Place::catalog_af},
                                           PlaceCase{"page_af", Place::page_af},
                                           PlaceCase{"annotation", Place::annotation}),
                         [](const auto& info) { return std::string(info.param.label); });

struct EncodingCase {
  const char* label;
  Encoding encoding;
};

class EveryEncoding : public ::testing::TestWithParam<EncodingCase> {};

// Each encoding must give back the exact original bytes, including the chained hex-then-Flate
// filters and raw deflate, which needs the fallback inflater.
TEST_P(EveryEncoding, DecodesContent) {
  const std::string xml = "<?xml version=\"1.0\"?><x>" + std::string(5000, 'y') + "</x>";
  auto files = read_all(testing::make_pdf({{"f.xml", xml, GetParam().encoding}}));
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].data, xml);
}

INSTANTIATE_TEST_SUITE_P(Encodings, EveryEncoding,
                         ::testing::Values(EncodingCase{"plain", Encoding::plain}, EncodingCase{"zlib", Encoding::zlib},
                                           EncodingCase{"raw_deflate", Encoding::raw_deflate},
                                           EncodingCase{"hex_then_flate", Encoding::hex_then_zlib}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(EmbeddedFiles, SameFileInTreeAndAfIsReportedOnce) {
  // make_pdf puts every spec into the tree; add the tree's files to /AF as well by hand.
  QPDF q;
  std::string pdf = testing::make_pdf({{"one.xml", "<a/>"}});
  q.processMemoryFile("t", pdf.data(), pdf.size());
  // Item 1 of the flat /Names array is the file specification paired with the first key.
  QPDFObjectHandle names = q.getRoot().getKey("/Names").getKey("/EmbeddedFiles").getKey("/Names");
  // /AF now points at the same spec and stream as the tree, so the walker's set of seen streams
  // must drop the second sighting.
  q.getRoot().replaceKey("/AF", QPDFObjectHandle::newArray({names.getArrayItem(1)}));
  QPDFWriter w(q);
  w.setOutputMemory();
  w.write();
  auto buf = w.getBufferSharedPointer();
  auto files = read_all(std::string(reinterpret_cast<const char*>(buf->getBuffer()), buf->getSize()));
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].name, "one.xml");
}

TEST(EmbeddedFiles, Utf16NamesBecomeUtf8) {
  auto files = read_all(testing::make_pdf({{"factur-x.xml", "<a/>", Encoding::plain, "Data", true}}));
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].name, "factur-x.xml");
}

TEST(EmbeddedFiles, SkipsBrokenEntriesAndKeepsTheRest) {
  Attachment not_a_stream{"bad.xml", "<a/>"};
  not_a_stream.ef_not_stream = true;
  // Labelled Flate but holding plain text: neither qpdf nor the raw fallback can decode it, so the
  // entry is skipped.
  Attachment not_deflate{"garbage.xml", "this is not deflate data", Encoding::as_is_flate};
  auto files = read_all(testing::make_pdf({not_a_stream, not_deflate, {"good.xml", "<good/>", Encoding::zlib}}));
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].name, "good.xml");
}

TEST(EmbeddedFiles, VisitorCanStopTheWalk) {
  const std::string pdf = testing::make_pdf({{"a.xml", "<a/>"}, {"b.xml", "<b/>"}});
  int calls = 0;
  // The visitor returns false on its first call, so the second file must not be reported.
  for_each_embedded_file(pdf, {}, [&](EmbeddedFile&&) { return ++calls < 1; });
  EXPECT_EQ(calls, 1);
}

TEST(EmbeddedFiles, NotAPdfThrowsOpenError) {
  EXPECT_THROW(read_all("this is plain text, not a PDF"), OpenError);
  EXPECT_THROW(read_all(""), OpenError);
}

std::string encrypt(const std::string& pdf, const char* user_password) {
  QPDF q;
  q.processMemoryFile("t", pdf.data(), pdf.size());
  QPDFWriter w(q);
  w.setOutputMemory();
  // A fixed owner password grants every permission; only the user password decides whether the
  // file opens, since the reader passes an empty password.
  w.setR6EncryptionParameters(user_password, "eigentuemer", true, true, true, true, true, true, qpdf_r3p_full, true);
  w.write();
  auto buf = w.getBufferSharedPointer();
  return std::string(reinterpret_cast<const char*>(buf->getBuffer()), buf->getSize());
}

TEST(EmbeddedFiles, OwnerPasswordOnlyOpensUserPasswordDoesNot) {
  const std::string plain = testing::make_pdf({{"factur-x.xml", "<x>verschluesselt</x>", Encoding::zlib}});
  auto files = read_all(encrypt(plain, ""));
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].data, "<x>verschluesselt</x>");
  EXPECT_THROW(read_all(encrypt(plain, "benutzer")), OpenError);
}

TEST(EmbeddedFiles, GarbageBeforeHeaderStillOpens) {
  // Bytes before the header must not prevent opening.
  auto files = read_all("garbage\n" + testing::make_pdf({{"a.xml", "<a/>"}}));
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].data, "<a/>");
}

TEST(EmbeddedFiles, ZeroBombHelperInflatesToItsSize) {
  // The generator itself must be right, or the bomb test below proves nothing.
  const std::string small = testing::zero_bomb(100000);
  auto files = read_all(testing::make_pdf({{"z.xml", small, Encoding::as_is_flate}}));
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].data, std::string(100000, '\0'));
}

std::size_t max_rss_kib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  // ru_maxrss is the peak resident size, in KiB on Linux, so a difference shows only growth of the
  // peak.
  return static_cast<std::size_t>(u.ru_maxrss);
}

TEST(EmbeddedFiles, OneGibibyteFlateBombIsSkippedQuicklyWithBoundedMemory) {
  const std::string bomb = testing::zero_bomb(std::uint64_t{1} << 30);
  // Keeps the input itself small, so any large memory use would come from decoding.
  ASSERT_LT(bomb.size(), 1200u * 1024);  // a small file
  const std::string pdf =
      testing::make_pdf({{"factur-x.xml", bomb, Encoding::as_is_flate}, {"ok.xml", "<ok/>", Encoding::zlib}});

  const std::size_t rss_before = max_rss_kib();
  const auto start = std::chrono::steady_clock::now();
  auto files = read_all(pdf);
  const auto elapsed = std::chrono::steady_clock::now() - start;

  // The bomb exceeds the 8 MiB per-file cap and is skipped, while the file after it is still
  // found.
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].name, "ok.xml");
  EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count(), 2000);
  // The cap is 8 MiB; allow the decoder's buffers on top, far below the 1 GiB it would take.
  EXPECT_LT(max_rss_kib() - rss_before, 64u * 1024);
}

TEST(EmbeddedFiles, TotalBudgetBoundsManyLargeAttachments) {
  const std::string big(3000, 'x');
  EmbeddedFileLimits limits;
  // At 4000 per file each 3000-byte file fits; after two, 1000 is left, so the third overflows its
  // cap.
  limits.max_file_bytes = 4000;
  limits.max_total_bytes = 7000;  // two files fit, the third does not
  auto files = read_all(testing::make_pdf({{"1.xml", big, Encoding::zlib},
                                           {"2.xml", big, Encoding::zlib},
                                           {"3.xml", big, Encoding::zlib}}),
                        limits);
  EXPECT_EQ(files.size(), 2u);
}

}  // namespace
}  // namespace kt::pdf
