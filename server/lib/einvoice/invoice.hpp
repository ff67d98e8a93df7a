#pragma once
// The invoice record read from an incoming e-invoice. Field names are the JSON keys.
// Amounts in cents, dates YYYY-MM-DD; an empty optional is a value the file did not carry.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kt::einvoice {

struct Party {
  std::optional<std::string> name, ustId, steuernummer, strasse, plz, ort, land;
};

struct Position {
  int position = 0;  // 1-based
  std::optional<std::string> bezeichnung;
  std::optional<double> menge;
  std::optional<std::string> einheit;
  std::optional<std::int64_t> einzelpreisCent, zeilensummeCent;
  std::optional<std::string> steuerkategorie;
  std::optional<double> steuersatzProzent;
};

struct TaxGroup {
  std::optional<double> steuersatzProzent;
  std::optional<std::string> steuerkategorie;
  std::int64_t nettoCent = 0;  // 0 when the file has none
  std::int64_t steuerCent = 0;
  std::optional<std::string> befreiungsgrund;
};

struct Invoice {
  std::string format;  // "cii" or "ubl"
  std::optional<std::string> profil, nummer, datum, faelligAm, leistungsdatum, typcode;
  std::string waehrung = "EUR";
  Party verkaeufer, kaeufer;
  std::vector<Position> positionen;
  std::vector<TaxGroup> steuergruppen;
  std::optional<std::int64_t> nettoCent, steuerCent, bruttoCent, gezahltCent, offenCent;
  std::optional<std::string> iban, verwendungszweck;
  std::vector<std::string> auffaelligkeiten;
};

}  // namespace kt::einvoice
