/*
 * Builds small in-memory PDFs with qpdf for tests that read embedded files. Each Attachment
 * becomes an /EmbeddedFile stream, stored under the chosen Encoding and wrapped in a file
 * specification. make_pdf then hangs all the specifications in one chosen Place: a flat name tree,
 * a two-level tree (optionally cyclic), the catalog or page /AF array, or file-attachment
 * annotations. zero_bomb writes by hand a tiny zlib stream that inflates to a requested number of
 * zero bytes, to be stored with as_is_flate. Output is written without recompression and with a
 * static ID, so equal input gives equal bytes.
 */
#pragma once
// Builds small PDFs with embedded files for tests (header-only, used by *_test.cpp only).
#define POINTERHOLDER_TRANSITION 4
#include <qpdf/Buffer.hh>
#include <qpdf/Pl_Buffer.hh>
#include <qpdf/Pl_Flate.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFWriter.hh>

#include <cstdint>
#include <string>
#include <vector>

namespace kt::pdf::testing {

// raw_deflate strips zlib's 2-byte header and 4-byte checksum. hex_then_zlib hex-encodes the zlib
// data and lists both filters. as_is_flate declares /FlateDecode over the caller's bytes as given,
// for hand-made streams.
enum class Encoding { plain, zlib, raw_deflate, hex_then_zlib, as_is_flate };
enum class Place { name_tree, kids, kids_cycle, catalog_af, page_af, annotation };

struct Attachment {
  std::string name;
  std::string data;
  Encoding encoding = Encoding::plain;
  // Written after a slash as /AFRelationship.
  std::string relationship = "Alternative";
  bool utf16_name = false;
  bool ef_not_stream = false;  // /EF /F points to a dictionary instead of a stream
};

inline std::string zlib_compress(const std::string& in) {
  Pl_Buffer out("out");
  Pl_Flate deflate("deflate", &out, Pl_Flate::a_deflate);
  deflate.write(reinterpret_cast<const unsigned char*>(in.data()), in.size());
  deflate.finish();
  auto buf = out.getBufferSharedPointer();
  return std::string(reinterpret_cast<const char*>(buf->getBuffer()), buf->getSize());
}

// Returns uppercase hex ending in the '>' end-of-data marker of /ASCIIHexDecode, so byte 0x1F
// becomes 1F>.
inline std::string hex(const std::string& in) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : in) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out + ">";
}

// A zlib stream of `size` zero bytes built bit by bit: one dynamic Huffman block whose
// length-258/distance-1 match costs two bits, so 1 GiB takes about 1 MB.
inline std::string zero_bomb(std::uint64_t size) {
  std::string out = "\x78\x01";
  std::uint32_t acc = 0;
  int nbits = 0;
  // Packs values least significant bit first and flushes whole bytes, so nbits stays below 8
  // between calls.
  auto bits = [&](std::uint32_t value, int n) {  // LSB first
    acc |= value << nbits;
    nbits += n;
    while (nbits >= 8) {
      out.push_back(static_cast<char>(acc & 0xff));
      acc >>= 8;
      nbits -= 8;
    }
  };
  auto code = [&](std::uint32_t c, int n) {  // Huffman codes go MSB first
    for (int i = n - 1; i >= 0; --i) bits((c >> i) & 1, 1);
  };
  bits(1, 1);   // final block
  bits(2, 2);   // dynamic Huffman
  bits(29, 5);  // 286 literal/length codes
  bits(0, 5);   // 1 distance code
  bits(14, 4);  // 18 code-length codes
  // Code-length code lengths in the fixed order 16 17 18 0 8 7 9 6 10 5 11 4 12 3 13 2 14 1:
  // symbol 18 → 1 bit (code 0), symbols 1 and 2 → 2 bits (codes 10, 11).
  const int cl[18] = {0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 2};
  for (int v : cl) bits(v, 3);
  // Code-length symbol 18 repeats a zero length 11 to 138 times, with the count minus 11 in 7
  // extra bits.
  auto zeros = [&](int n) { code(0, 1), bits(n - 11, 7); };  // symbol 18
  // Literal lengths: 0 → 2, 256 → 2, 285 → 1; distance 0 → 1.
  code(3, 2);  // length 2 (symbol 0)
  // Together these 138 and 117 zeros cover literals 1 to 255.
  zeros(138);
  zeros(117);
  code(3, 2);  // symbol 256
  // These 28 zeros cover length symbols 257 to 284, which brings the total to 286 codes.
  zeros(28);
  code(2, 2);  // symbol 285: length 1
  code(2, 2);  // distance code 0: length 1
  // Literal/length codes: 285 → 0, 0 → 10, 256 → 11. Distance 0 → 0.
  code(2, 2);  // one literal zero
  // size must be at least one, because the first byte is always a literal. Literals follow until
  // the rest is a multiple of 258. For size 1000, 225 literals leave 774, which is three matches.
  std::uint64_t left = size - 1;
  while (left % 258) {
    code(2, 2);
    --left;
  }
  std::uint64_t matches = left / 258;
  // After eight zero bits every pending bit is zero, so whole zero bytes can follow.
  for (int k = 0; k < 4 && matches; ++k, --matches) bits(0, 2);
  // Example: 14 matches leave 10 after this loop, which become two zero bytes plus two more bit
  // pairs below.
  out.append(matches / 4, '\0');  // four matches per zero byte
  for (std::uint64_t k = 0; k < matches % 4; ++k) bits(0, 2);
  code(3, 2);  // end of block
  // Pads the block to a byte boundary before the trailer.
  if (nbits) bits(0, 8 - nbits);
  // Adler-32 of all-zero data: a stays 1 and b adds 1 per byte, so b is size modulo 65521. Written
  // big-endian.
  const std::uint32_t a = 1, b = static_cast<std::uint32_t>(size % 65521);
  const std::uint32_t adler = (b << 16) | a;
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((adler >> shift) & 0xff));
  return out;
}

inline std::string make_pdf(const std::vector<Attachment>& files, Place place = Place::name_tree) {
  QPDF q;
  q.emptyPDF();
  QPDFObjectHandle page = q.makeIndirectObject(QPDFObjectHandle::parse("<< /Type /Page /MediaBox [0 0 595 842] >>"));
  QPDFPageDocumentHelper(q).addPage(page, false);
  // Reads the page back from the page tree, and the /AF and /Annots edits below go to this handle.
  page = QPDFPageDocumentHelper(q).getAllPages().at(0).getObjectHandle();

  std::vector<QPDFObjectHandle> names;  // (string, filespec) pairs
  QPDFObjectHandle af = QPDFObjectHandle::newArray();
  QPDFObjectHandle annots = QPDFObjectHandle::newArray();
  for (const auto& f : files) {
    QPDFObjectHandle s = QPDFObjectHandle::newStream(&q);
    switch (f.encoding) {
      case Encoding::plain:
        s.replaceStreamData(f.data, QPDFObjectHandle::newNull(), QPDFObjectHandle::newNull());
        break;
      case Encoding::zlib:
        s.replaceStreamData(zlib_compress(f.data), QPDFObjectHandle::newName("/FlateDecode"),
                            QPDFObjectHandle::newNull());
        break;
      case Encoding::raw_deflate: {
        std::string z = zlib_compress(f.data);
        s.replaceStreamData(z.substr(2, z.size() - 6), QPDFObjectHandle::newName("/FlateDecode"),
                            QPDFObjectHandle::newNull());
        break;
      }
      case Encoding::hex_then_zlib:
        s.replaceStreamData(hex(zlib_compress(f.data)), QPDFObjectHandle::parse("[/ASCIIHexDecode /FlateDecode]"),
                            QPDFObjectHandle::newNull());
        break;
      case Encoding::as_is_flate:
        s.replaceStreamData(f.data, QPDFObjectHandle::newName("/FlateDecode"), QPDFObjectHandle::newNull());
        break;
    }
    s.getDict().replaceKey("/Type", QPDFObjectHandle::newName("/EmbeddedFile"));
    QPDFObjectHandle name = f.utf16_name ? QPDFObjectHandle::newUnicodeString(f.name)
                                         : QPDFObjectHandle::newString(f.name);
    // Each byte of the name becomes one UTF-16BE unit behind a byte-order mark, so the name is
    // expected to be ASCII.
    if (f.utf16_name) {
      // Force UTF-16BE with BOM even for ASCII names.
      std::string utf16 = "\xFE\xFF";
      for (char c : f.name) utf16 += std::string{'\0', c};
      name = QPDFObjectHandle::newString(utf16);
    }
    QPDFObjectHandle spec = q.makeIndirectObject(QPDFObjectHandle::parse("<< /Type /Filespec >>"));
    spec.replaceKey("/F", name);
    spec.replaceKey("/UF", name);
    spec.replaceKey("/AFRelationship", QPDFObjectHandle::newName("/" + f.relationship));
    QPDFObjectHandle ef = QPDFObjectHandle::newDictionary();
    // This dictionary carries /Length 3 but is not a stream.
    ef.replaceKey("/F", f.ef_not_stream ? q.makeIndirectObject(QPDFObjectHandle::parse("<< /Length 3 >>")) : s);
    spec.replaceKey("/EF", ef);
    // names holds flat name/spec pairs. Every spec also goes into af and into an annotation, but
    // only the structure chosen by place reaches the document.
    names.push_back(name);
    names.push_back(spec);
    af.appendItem(spec);
    QPDFObjectHandle annot = q.makeIndirectObject(
        QPDFObjectHandle::parse("<< /Type /Annot /Subtype /FileAttachment /Rect [10 10 30 30] >>"));
    annot.replaceKey("/FS", spec);
    annots.appendItem(annot);
  }

  QPDFObjectHandle root = q.getRoot();
  auto tree_with = [&](QPDFObjectHandle tree) {
    QPDFObjectHandle n = QPDFObjectHandle::newDictionary();
    n.replaceKey("/EmbeddedFiles", tree);
    root.replaceKey("/Names", n);
  };
  switch (place) {
    case Place::name_tree: {
      QPDFObjectHandle tree = QPDFObjectHandle::newDictionary();
      tree.replaceKey("/Names", QPDFObjectHandle::newArray(names));
      tree_with(tree);
      break;
    }
    case Place::kids:
    case Place::kids_cycle: {
      // One leaf per file below an intermediate node, each with /Limits.
      QPDFObjectHandle tree = q.makeIndirectObject(QPDFObjectHandle::newDictionary());
      QPDFObjectHandle middle = q.makeIndirectObject(QPDFObjectHandle::newDictionary());
      QPDFObjectHandle leaves = QPDFObjectHandle::newArray();
      // One leaf per pair; /Limits repeats the leaf's single name as both bounds.
      for (std::size_t i = 0; i + 1 < names.size(); i += 2) {
        QPDFObjectHandle leaf = q.makeIndirectObject(QPDFObjectHandle::newDictionary());
        leaf.replaceKey("/Limits", QPDFObjectHandle::newArray({names[i], names[i]}));
        leaf.replaceKey("/Names", QPDFObjectHandle::newArray({names[i], names[i + 1]}));
        // kids_cycle points each leaf back at the root, so a walker that does not remember visited
        // nodes never ends.
        if (place == Place::kids_cycle) leaf.replaceKey("/Kids", QPDFObjectHandle::newArray({tree}));
        leaves.appendItem(leaf);
      }
      middle.replaceKey("/Kids", leaves);
      tree.replaceKey("/Kids", QPDFObjectHandle::newArray({middle}));
      tree_with(tree);
      break;
    }
    case Place::catalog_af:
      root.replaceKey("/AF", af);
      break;
    case Place::page_af:
      page.replaceKey("/AF", af);
      break;
    case Place::annotation:
      page.replaceKey("/Annots", annots);
      break;
  }

  QPDFWriter w(q);
  w.setOutputMemory();
  // No decoding or recompression keeps every stream's bytes and filters exactly as built, and the
  // static ID makes the output repeatable.
  w.setDecodeLevel(qpdf_dl_none);
  w.setCompressStreams(false);
  w.setStaticID(true);
  w.write();
  auto buf = w.getBufferSharedPointer();
  return std::string(reinterpret_cast<const char*>(buf->getBuffer()), buf->getSize());
}

}  // namespace kt::pdf::testing
