#pragma once
namespace kt::host {
// Name of the page's global bridge object and of the script message channel behind it.
inline constexpr const char* kBridgeGlobal = "__KONTORRA_HOST__";
inline constexpr const char* kBridgeChannel = "kontorraHost";
// Injected at document start into the top frame.
extern const char* const kBridgeScript;
}  // namespace kt::host
