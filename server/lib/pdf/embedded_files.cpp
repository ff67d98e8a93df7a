/*
 * Extracts embedded file contents from PDF bytes with qpdf and hands each one to a caller's
 * visitor. for_each_embedded_file opens the document and drives one Walker through the
 * embedded-files name tree, the catalog /AF, then each page's /AF and file-attachment annotations.
 * Every route ends in file_spec, which skips streams already seen, picks name and relationship,
 * and decodes. decode runs qpdf's filters into a CappedSink bounded by the per-file limit or the
 * remaining total budget, whichever is smaller, and falls back to inflate_raw for Flate streams. A
 * false return from the visitor sets a stop flag that every loop checks.
 */
#include "lib/pdf/embedded_files.hpp"

#define POINTERHOLDER_TRANSITION 4

#include <qpdf/Buffer.hh>
#include <qpdf/Pipeline.hh>
#include <qpdf/Pl_Flate.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>

#include <memory>
#include <optional>
#include <set>

namespace kt::pdf {
namespace {

// Collects decoded bytes and aborts the decoder once the cap is reached, so a small
// compressed stream can never grow into gigabytes in memory.
class CappedSink : public Pipeline {
 public:
  explicit CappedSink(std::size_t cap) : Pipeline("capped sink", nullptr), cap_(cap) {}
  void write(unsigned char const* data, std::size_t len) override {
    // Written as a subtraction because out never exceeds cap_, so it cannot underflow, while
    // out.size() + len could overflow. The throw aborts qpdf's pipeline, and overflow stays set so
    // decode can tell a cap hit from an ordinary failure after catching the exception.
    if (len > cap_ - out.size()) {
      overflow = true;
      throw std::length_error("decoded stream exceeds the size limit");
    }
    out.append(reinterpret_cast<const char*>(data), len);
  }
  void finish() override {}

  std::string out;
  bool overflow = false;

 private:
  std::size_t cap_;
};

bool is_plain_flate(QPDFObjectHandle dict) {
  QPDFObjectHandle filter = dict.getKey("/Filter");
  // A one-element filter array counts as a single name; decode parameters such as predictors rule
  // the fallback out, since it applies none.
  if (filter.isArray() && filter.getArrayNItems() == 1) filter = filter.getArrayItem(0);
  return filter.isNameAndEquals("/FlateDecode") && dict.getKey("/DecodeParms").isNull();
}

// Streams labelled FlateDecode that hold raw deflate data (no zlib header): a zlib header
// is put in front; the missing checksum at the end is tolerated by the inflater.
std::optional<std::string> inflate_raw(QPDFObjectHandle stream, std::size_t cap) {
  try {
    std::shared_ptr<Buffer> raw = stream.getRawStreamData();
    CappedSink sink(cap);
    Pl_Flate inflater("raw deflate", &sink, Pl_Flate::a_inflate);
    static const unsigned char header[2] = {0x78, 0x9c};
    inflater.write(header, 2);
    inflater.write(raw->getBuffer(), raw->getSize());
    inflater.finish();
    // Empty output counts as failure, so a stream that yields nothing is skipped.
    if (sink.out.empty()) return std::nullopt;
    return std::move(sink.out);
  } catch (std::exception&) {
    return std::nullopt;
  }
}

std::optional<std::string> decode(QPDFObjectHandle stream, std::size_t cap) {
  QPDFObjectHandle dict = stream.getDict();
  CappedSink sink(cap);
  bool filtered = false;
  bool ok = false;
  try {
    // filtered reports whether qpdf actually applied the filters; when it could not, the sink may
    // hold the raw bytes instead.
    ok = stream.pipeStreamData(&sink, &filtered, 0, qpdf_dl_specialized, true, false);
  } catch (std::exception&) {
    ok = false;
  }
  // A cap hit is final: the raw-deflate retry would only run into the same cap.
  if (sink.overflow) return std::nullopt;
  // Output is accepted only if it was really decoded or the stream has no filter at all.
  if (ok && (filtered || dict.getKey("/Filter").isNull())) return std::move(sink.out);
  if (is_plain_flate(dict)) return inflate_raw(stream, cap);
  return std::nullopt;
}

class Walker {
 public:
  Walker(const EmbeddedFileLimits& limits, const std::function<bool(EmbeddedFile&&)>& visit)
      : limits_(limits), visit_(visit) {}

  bool stopped() const { return stop_; }

  void file_spec(QPDFObjectHandle spec, std::string name) {
    if (stop_ || !spec.isDictionary()) return;
    QPDFObjectHandle ef = spec.getKey("/EF");
    if (!ef.isDictionary()) return;
    QPDFObjectHandle stream = ef.getKey("/F");
    if (!stream.isStream()) stream = ef.getKey("/UF");
    if (!stream.isStream()) return;
    if (!seen_streams_.insert(stream.getObjGen()).second) return;  // same file via tree and /AF

    if (name.empty()) {
      QPDFObjectHandle n = spec.getKey("/UF");
      if (!n.isString()) n = spec.getKey("/F");
      if (n.isString()) name = n.getUTF8Value();
    }
    std::string relationship;
    QPDFObjectHandle rel = spec.getKey("/AFRelationship");
    if (rel.isName()) relationship = rel.getName().substr(1);

    // The remaining budget saturates at zero. Example: total 7000 with 6000 already decoded leaves
    // 1000, so a 3000-byte file overflows its cap of min(4000, 1000) and is skipped without being
    // charged.
    const std::size_t left = limits_.max_total_bytes - std::min(limits_.max_total_bytes, decoded_total_);
    std::optional<std::string> data = decode(stream, std::min(limits_.max_file_bytes, left));
    if (!data) return;
    decoded_total_ += data->size();
    if (!visit_(EmbeddedFile{std::move(name), std::move(relationship), std::move(*data)})) stop_ = true;
  }

  void name_tree(QPDFObjectHandle node, int depth) {
    if (stop_ || depth > kMaxDepth || !node.isDictionary()) return;
    // Only indirect nodes can be shared or form a cycle, so only they are recorded; kMaxDepth
    // bounds deep but acyclic trees.
    if (node.isIndirect() && !seen_nodes_.insert(node.getObjGen()).second) return;  // /Kids cycle
    QPDFObjectHandle names = node.getKey("/Names");
    if (names.isArray()) {
      const int n = names.getArrayNItems();
      // /Names holds key/value pairs; a trailing key without a value is ignored.
      for (int i = 0; i + 1 < n && !stop_; i += 2) {
        QPDFObjectHandle key = names.getArrayItem(i);
        file_spec(names.getArrayItem(i + 1), key.isString() ? key.getUTF8Value() : std::string());
      }
    }
    QPDFObjectHandle kids = node.getKey("/Kids");
    if (kids.isArray()) {
      const int n = kids.getArrayNItems();
      for (int i = 0; i < n && !stop_; ++i) name_tree(kids.getArrayItem(i), depth + 1);
    }
  }

  void af_array(QPDFObjectHandle af) {
    if (!af.isArray()) return;
    const int n = af.getArrayNItems();
    for (int i = 0; i < n && !stop_; ++i) file_spec(af.getArrayItem(i), {});
  }

  void annotations(QPDFObjectHandle page) {
    QPDFObjectHandle annots = page.getKey("/Annots");
    if (!annots.isArray()) return;
    const int n = annots.getArrayNItems();
    for (int i = 0; i < n && !stop_; ++i) {
      QPDFObjectHandle a = annots.getArrayItem(i);
      if (a.isDictionary() && a.getKey("/Subtype").isNameAndEquals("/FileAttachment"))
        file_spec(a.getKey("/FS"), {});
    }
  }

 private:
  static constexpr int kMaxDepth = 64;
  // Held by reference, so the Walker must not outlive the arguments of the call that created it.
  const EmbeddedFileLimits& limits_;
  const std::function<bool(EmbeddedFile&&)>& visit_;
  std::set<QPDFObjGen> seen_streams_, seen_nodes_;
  std::size_t decoded_total_ = 0;
  bool stop_ = false;
};

}  // namespace

void for_each_embedded_file(std::string_view pdf, const EmbeddedFileLimits& limits,
                            const std::function<bool(EmbeddedFile&&)>& visit) {
  QPDF q;
  QPDFObjectHandle root;
  try {
    q.setSuppressWarnings(true);
    // Recovery lets qpdf rebuild a damaged cross-reference table; only a failure to open at all
    // becomes OpenError.
    q.setAttemptRecovery(true);
    // The empty password opens files whose user password is empty.
    q.processMemoryFile("Beleg", pdf.data(), pdf.size(), "");
    root = q.getRoot();
  } catch (std::exception& e) {
    throw OpenError(e.what());
  }

  Walker w(limits, visit);
  // Each walk on its own: a damaged part of the file must not hide the others.
  try {
    w.name_tree(root.getKey("/Names").getKey("/EmbeddedFiles"), 0);
  } catch (std::exception&) {
  }
  if (w.stopped()) return;
  try {
    w.af_array(root.getKey("/AF"));
  } catch (std::exception&) {
  }
  if (w.stopped()) return;
  std::vector<QPDFObjectHandle> pages;
  try {
    // A broken page tree yields no pages but keeps the files already found.
    pages = q.getAllPages();
  } catch (std::exception&) {
  }
  for (auto& page : pages) {
    if (w.stopped()) return;
    try {
      w.af_array(page.getKey("/AF"));
      w.annotations(page);
    } catch (std::exception&) {
    }
  }
}

}  // namespace kt::pdf
