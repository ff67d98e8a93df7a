#pragma once
// Server function "erechnung-lesen": reads an incoming e-invoice (bare CII/UBL XML or a PDF that
// carries it) and answers with the import result, so that the expense form can be pre-filled.
//
// Two ways to hand over the file; in both the caller must be an active member of the workspace:
//  upload   POST ?workspace_id=<id>&name=<file name>, body = the file's bytes, Content-Type = its type
//           (or a multipart/form-data body whose file part is taken)
//  stored   POST {"workspace_id", "storage_key"} (application/json) for an object of the
//           "documents" bucket; the key must start with that workspace id and the caller needs
//           the right to view documents there.
// The workspace's VAT id (company.vat_id) and name are the reader's own-party options.
// Answers: 200 with the import result JSON; a file the reader refuses → 422 {"error": <German
// message>}; bad request 400, no access 403, unknown stored object 404, too large 413.
#include <string_view>

#include "platform/core/registry.hpp"

namespace kt::modules::finance {

inline constexpr std::string_view kErechnungLesen = "erechnung-lesen";

void register_erechnung_import(Registry& reg);

inline constexpr std::string_view kKeinBereich = "Bitte einen Bereich angeben (workspace_id).";
inline constexpr std::string_view kKeinZugriff = "Kein Zugriff auf diesen Bereich.";
inline constexpr std::string_view kKeinZugriffBelege = "Du darfst die Belege dieses Bereichs nicht ansehen.";
inline constexpr std::string_view kFremderSchluessel = "Diese Datei gehört nicht zu diesem Bereich.";
inline constexpr std::string_view kUngueltigerSchluessel = "Ungültiger Speicherort der Datei.";
inline constexpr std::string_view kDateiFehlt = "Die Datei wurde nicht gefunden.";

}  // namespace kt::modules::finance
