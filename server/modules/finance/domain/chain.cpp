/*
 * Serialises a document state to canonical JSON, hashes it with SHA-256 and checks a stored chain
 * of finalised documents. write builds the canonical form recursively. verify_chain walks the
 * links in order and compares each seq, prev_hash and recomputed hash with what is expected, then
 * compares the last link with the recorded chain head. The walk ends at the first mismatch, which
 * is reported with its index, document id and number.
 */
#include "modules/finance/domain/chain.hpp"

#include <algorithm>

#include "platform/auth/crypto.hpp"

namespace kt::modules::finance::domain {

namespace {

void write(const json::value& v, std::string& out) {
  switch (v.kind()) {
    case json::kind::object: {
      const auto& o = v.get_object();
      std::vector<const json::key_value_pair*> kv;
      kv.reserve(o.size());
      for (const auto& p : o) kv.push_back(&p);
      // Keys are sorted so a state hashes the same whatever order its members were inserted in.
      std::sort(kv.begin(), kv.end(), [](auto* a, auto* b) { return a->key() < b->key(); });
      out.push_back('{');
      for (std::size_t i = 0; i < kv.size(); ++i) {
        if (i) out.push_back(',');
        // Keys are escaped by serialising them as JSON strings.
        out += json::serialize(json::value(kv[i]->key()));
        out.push_back(':');
        write(kv[i]->value(), out);
      }
      out.push_back('}');
      break;
    }
    case json::kind::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : v.get_array()) {
        if (!first) out.push_back(',');
        first = false;
        write(e, out);
      }
      out.push_back(']');
      break;
    }
    case json::kind::double_: {
      // Money and counters are integers; a double here would make the hash engine-dependent.
      double d = v.get_double();
      // A whole-valued double prints as an integer, so 5.0 gives "5", the same text as int64 5.
      if (d == static_cast<double>(static_cast<std::int64_t>(d))) {
        out += std::to_string(static_cast<std::int64_t>(d));
        break;
      }
      out += json::serialize(v);
      break;
    }
    default: out += json::serialize(v);
  }
}

std::string link_name(const Link& l) {
  // For example "Glied 3 (R-17)", or just "Glied 3" when the number is empty.
  std::string s = "Glied " + std::to_string(l.seq);
  if (!l.number.empty()) s += " (" + l.number + ")";
  return s;
}

}  // namespace

std::string canonical_json(const json::value& v) {
  std::string out;
  write(v, out);
  return out;
}

std::string state_hash(const json::value& state) { return auth::sha256_hex(canonical_json(state)); }

ChainReport verify_chain(const std::vector<Link>& links, std::int64_t head_seq, const std::string& head_hash) {
  ChainReport r;
  // The first link's prev_hash must equal kGenesisHash.
  std::string expected_prev = kGenesisHash;
  for (std::size_t i = 0; i < links.size(); ++i) {
    const Link& l = links[i];
    auto fail = [&](std::string msg) {
      r.ok = false;
      r.broken = i;
      r.broken_document_id = l.document_id;
      r.broken_number = l.number;
      r.message = std::move(msg);
    };
    // Seqs must run 1, 2, 3 with no gaps: links 1, 2, 4 fail at index 2 with a message naming link
    // 4 and the missing 3.
    if (l.seq != static_cast<std::int64_t>(i) + 1) {
      fail("Vor " + link_name(l) + " fehlt ein Glied der Kette (" + std::to_string(i + 1) + ").");
    } else if (l.prev_hash != expected_prev) {
      fail(link_name(l) + ": Der Verweis auf das vorige Glied stimmt nicht.");
    } else if (l.recomputed != l.hash) {
      fail(link_name(l) + ": Der Beleg wurde nach dem Finalisieren verändert.");
    }
    // Stops at the first broken link; checked counts only the links before it.
    if (!r.ok) return r;
    ++r.checked;
    // Each link's stored hash becomes the expected prev_hash of the next.
    expected_prev = l.hash;
  }
  std::int64_t last_seq = links.empty() ? 0 : links.back().seq;
  std::string last_hash = links.empty() ? std::string() : links.back().hash;
  // Catches removed trailing links, which the walk cannot see: links up to 5 with head_seq 7 fail.
  // With head_seq 0 only an empty list passes. broken stays unset here because no single link is
  // at fault.
  if (last_seq != head_seq || (head_seq > 0 && last_hash != head_hash)) {
    r.ok = false;
    r.message = "Das Ende der Kette fehlt: zuletzt finalisiert wurde Glied " + std::to_string(head_seq) +
                ", gefunden bis Glied " + std::to_string(last_seq) + ".";
    return r;
  }
  r.message = links.empty() ? "Noch keine finalisierten Belege." :
                              "Kette intakt: " + std::to_string(r.checked) + " Belege geprüft.";
  return r;
}

}  // namespace kt::modules::finance::domain
