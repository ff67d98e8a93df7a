#pragma once
// The change bus: every committed write becomes one event per changed row, published after
// commit. Writers record into the transaction's Recorder; the Recorder is flushed to the Bus
// only when the transaction committed.
#include <boost/json.hpp>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace kt::changes {

namespace json = boost::json;

struct Change {
  std::string table;
  std::string type;              // "INSERT" | "UPDATE" | "DELETE"
  json::object record;           // new row (INSERT/UPDATE)
  json::object old_record;       // old row (UPDATE/DELETE)
  std::string commit_timestamp;  // ISO-8601, set when published
};

class Bus {
 public:
  using Listener = std::function<void(const std::vector<Change>&)>;
  void subscribe(Listener l);
  void publish(std::vector<Change> changes);

 private:
  std::mutex mu_;
  std::vector<Listener> listeners_;
};

class Recorder {
 public:
  void add(Change c) { pending_.push_back(std::move(c)); }
  void clear() { pending_.clear(); }
  // Hands the collected events to the bus (call after commit).
  void flush(Bus& bus);
  const std::vector<Change>& pending() const { return pending_; }

 private:
  std::vector<Change> pending_;
};

}  // namespace kt::changes
