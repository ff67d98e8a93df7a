#pragma once
// The audit chain of finalised documents: each document's hash covers its canonical state
// including the hash of its predecessor, so a later change to any link, a removed link or a
// reordering shows up when the chain is walked again.
#include <boost/json.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kt::modules::finance::domain {

namespace json = boost::json;

// prev_hash of the first link of a workspace's chain.
inline const std::string kGenesisHash(64, '0');

// JSON with object keys sorted by byte order, no white space, strings escaped as Boost.JSON
// does; numbers must already be integers (decimals travel as text).
std::string canonical_json(const json::value& v);
// SHA-256 (hex) of the canonical JSON of a document state.
std::string state_hash(const json::value& state);

struct Link {
  std::int64_t seq = 0;      // 1, 2, … in finalising order
  std::string document_id;
  std::string number;
  std::string hash;          // stored
  std::string prev_hash;     // stored
  std::string recomputed;    // hash of the state as it is stored now
};

struct ChainReport {
  bool ok = true;
  std::int64_t checked = 0;
  std::optional<std::size_t> broken;  // index into the links of the first broken link
  std::string broken_document_id;
  std::string broken_number;
  std::string message;                // German, names the link
};

// Walks the links in seq order. head_seq / head_hash: what the workspace's chain head recorded
// for its last link (0 / "" when nothing has been finalised).
ChainReport verify_chain(const std::vector<Link>& links, std::int64_t head_seq, const std::string& head_hash);

}  // namespace kt::modules::finance::domain
