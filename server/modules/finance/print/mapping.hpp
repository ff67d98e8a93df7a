#pragma once
// Pure rules of the document downloads: stored rows → the writers' snapshot, the layered design,
// file names, archive keys and the retention date. No database, no I/O.
#include <boost/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/invoice/document.hpp"

namespace kt::modules::finance::print {

namespace json = boost::json;

// What the server loaded for one document.
struct Rows {
  json::object document;                 // documents_fin row
  std::vector<json::object> items;       // document_items rows (any order)
  json::object workspace;                // workspaces row (company, name, accent_color …)
  std::optional<json::object> kind_layout;  // document_layouts.design of the kind, when a row exists
  std::vector<json::object> field_defs;  // document_fields rows of the kind
  std::string kind_label;                // "" = built-in label, else the key
  std::string preceding_number;          // a cancellation: number of the cancelled document
};

// The singular label of a kind: the workspace kind's label when given, the built-in label, the key.
std::string kind_label(std::string_view kind, std::string_view workspace_label);

// Design layers applied in order (defaults, font of company.doc_template, company.doc_design,
// kind layout unless finalised, document design), null values skipped, then clamped. The
// accent falls back to company.doc_accent, the workspace's accent_color, "#6d28d9".
invoice::Design resolve_design(const json::object& workspace, const json::object* kind_layout,
                               const json::object& document_design, bool finalized);

// The custom field display list: active definitions in order (sort, then label) whose
// formatted value is not blank, then stored keys without an active definition (key as label).
std::vector<invoice::FieldRow> field_rows(const std::vector<json::object>& defs, const json::object& values);

// The snapshot the PDF and XML writers read. The logo is taken from the workspace profile
// (only a PNG data URL counts).
invoice::Document to_document(const Rows& rows);

// "{number}.{ext}" for a numbered document (path separators and control characters replaced by
// "-"); a draft: "Entwurf-{label}-{first 8 characters of the id}.{ext}".
std::string file_name(const invoice::Document& doc, std::string_view document_id, std::string_view ext);

// 31 December of the eighth year after the issue year ("2034-12-31" for 2026-…); nullopt when the
// issue date is not a date.
std::optional<std::string> retain_until(std::string_view issue_date);

// Storage key under the workspace: "{workspace}/{8 hex}-{sanitised name}"; sanitised = accents
// dropped, anything but A–Z a–z 0–9 . _ - replaced by "_", at most 100 characters.
std::string archive_key(std::string_view workspace_id, std::string_view random_hex8, std::string_view name);
std::string sanitise_file_name(std::string_view name);

// Decodes "data:image/png;base64,…"; empty for anything else.
std::string png_from_data_url(std::string_view url);

}  // namespace kt::modules::finance::print
