/*
 * Brings a Design into its allowed ranges and block rules, lists its visible blocks and recognises
 * the three tax document kinds.
 */
#include "lib/invoice/document.hpp"

#include <algorithm>
#include <cmath>

namespace kt::invoice {

namespace {
double clamp_to(double v, double lo, double hi, double fallback) {
  // NaN or infinity takes the default rather than a bound, because std::clamp cannot order NaN.
  if (!std::isfinite(v)) return fallback;
  return std::clamp(v, lo, hi);
}
}  // namespace

void Design::clamp() {
  base_size = clamp_to(base_size, 7, 16, 10.5);
  heading_size = clamp_to(heading_size, 10, 26, 15);
  density = clamp_to(density, 0.8, 1.5, 1);
  margin_x_mm = clamp_to(margin_x_mm, 6, 32, 18);
  margin_y_mm = clamp_to(margin_y_mm, 6, 32, 20);
  logo_size = clamp_to(logo_size, 28, 120, 56);
  logo_border = clamp_to(logo_border, 0, 8, 0);
  // A default Design supplies the full list, so appended blocks follow the default order.
  const std::vector<Block> all = Design{}.block_order;
  std::vector<Block> order;
  // The first occurrence wins: [items, parties, items] keeps items and parties, then appends the
  // six others.
  for (Block b : block_order)
    if (std::find(order.begin(), order.end(), b) == order.end()) order.push_back(b);
  for (Block b : all)
    if (std::find(order.begin(), order.end(), b) == order.end()) order.push_back(b);
  block_order = std::move(order);
  // Only fields, intro, payment and outro may stay hidden; any other block is removed from hidden
  // so it always prints.
  std::erase_if(hidden, [](Block b) {
    return b != Block::fields && b != Block::intro && b != Block::payment && b != Block::outro;
  });
}

std::vector<Block> Design::visible_blocks() const {
  std::vector<Block> out;
  for (Block b : block_order)
    if (std::find(hidden.begin(), hidden.end(), b) == hidden.end()) out.push_back(b);
  return out;
}

bool is_tax_document_kind(const std::string& kind) {
  return kind == "invoice" || kind == "credit_note" || kind == "cancellation";
}

}  // namespace kt::invoice
