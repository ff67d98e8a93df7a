#include "platform/changes/change.hpp"

#include "platform/catalog/catalog.hpp"

namespace kt::changes {

void Bus::subscribe(Listener l) {
  std::lock_guard lk(mu_);
  listeners_.push_back(std::move(l));
}

void Bus::publish(std::vector<Change> changes) {
  if (changes.empty()) return;
  std::string ts = catalog::now_timestamp();
  for (auto& c : changes) c.commit_timestamp = ts;
  std::vector<Listener> ls;
  {
    // Listeners run outside the lock so that one may subscribe or publish in turn.
    std::lock_guard lk(mu_);
    ls = listeners_;
  }
  for (auto& l : ls) l(changes);
}

void Recorder::flush(Bus& bus) {
  std::vector<Change> out;
  out.swap(pending_);
  bus.publish(std::move(out));
}

}  // namespace kt::changes
