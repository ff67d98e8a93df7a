// libFuzzer target: arbitrary bytes as a REST query string. Any input must either parse or end
// in an ApiError; crashes, sanitizer reports and other exceptions are failures.
//
// Build and run:
//   CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DKT_FUZZ=ON && ninja -C build-fuzz grammar_fuzz
//   ./build-fuzz/grammar_fuzz -max_len=4096 -runs=2000000
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/core/error.hpp"
#include "platform/rest/grammar.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  try {
    kt::rest::parse_query(in);
  } catch (const kt::ApiError&) {
  }
  try {
    kt::rest::parse_query(in, true);
  } catch (const kt::ApiError&) {
  }
  return 0;
}
