#pragma once
// Readiness of a draft for finalising: the mandatory data of an invoice (§ 14 UStG) as problems,
// useful hints, and tax warnings that do not block.
#include <cstdint>
#include <string>
#include <vector>

#include "modules/finance/domain/totals.hpp"

namespace kt::modules::finance::domain {

struct Party {
  std::string name;     // company name of the issuer; company or person of the recipient
  std::string street, zip, city, country;  // country empty = "DE"
  std::string vat_id;
  std::string tax_number;  // issuer only
  std::string email;
};

struct ReadyItem {
  std::string description;
  std::string tax_category;
};

struct ReadyInput {
  std::string kind = "invoice";
  std::string status = "draft";
  std::string issue_date;
  std::string delivery_date;
  std::string due_date;
  bool small_business = false;  // the workspace is a small business (§ 19 UStG)
  Party issuer;
  Party recipient;
  std::vector<ReadyItem> items;
  std::vector<Group> groups;    // as computed for the document's date
  std::int64_t gross_cents = 0;
};

struct Readiness {
  bool ready = false;
  std::vector<std::string> problems;
  std::vector<std::string> hints;
  std::vector<std::string> warnings;
};

// Invoices up to this gross amount need no recipient (§ 33 UStDV).
inline constexpr std::int64_t kSmallAmountCents = 25000;

// Kinds that are invoices in the sense of § 14 UStG (their cancellations and credit notes too).
bool invoice_like(std::string_view kind);

Readiness check_ready(const ReadyInput& in);

}  // namespace kt::modules::finance::domain
