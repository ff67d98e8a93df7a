#pragma once
// Value rules of incoming e-invoices: amounts, percentages, dates and how notes print them.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kt::einvoice {

// "1.234" → 123, "10,005" → 1001, "-0.5" → -50; anything that is not
// [-]digits[(.|,)digits] after removing white space yields no value.
std::optional<std::int64_t> parse_amount_cents(std::string_view text);

// Percentages and quantities: decimal comma accepted; not finite → no value.
std::optional<double> parse_decimal(std::string_view text);

// "20240131" → "2024-01-31"; a text starting with YYYY-MM-DD keeps that prefix.
std::optional<std::string> normalize_date(std::string_view text);

// Euros with two decimals and a decimal point: -1234 → "-12.34".
std::string format_euros(std::int64_t cents);

// Shortest form of a rate or quantity: 19 → "19", 7.5 → "7.5".
std::string format_number(double value);

// White space, ".", "-" and "/" removed, upper-cased: for comparing VAT ids.
std::string normalize_vat_id(std::string_view id);

}  // namespace kt::einvoice
