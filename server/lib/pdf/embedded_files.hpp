#pragma once
// Finds the files embedded in a PDF: the embedded-files name tree (with /Kids), the
// catalog's /AF, each page's /AF and file-attachment annotations. Pure: works on bytes.
#include <cstddef>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace kt::pdf {

struct EmbeddedFile {
  std::string name;          // name-tree key, else /UF, else /F of the file specification
  std::string relationship;  // /AFRelationship without the leading "/", empty when absent
  std::string data;          // decoded content
};

struct EmbeddedFileLimits {
  std::size_t max_file_bytes = 8u * 1024 * 1024;    // a stream decoding to more is skipped
  std::size_t max_total_bytes = 32u * 1024 * 1024;  // decoded over all streams of one PDF
};

// The PDF could not be opened at all; what() is the reason from the PDF library.
struct OpenError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Calls visit for each embedded file that decodes within the limits, in the order above,
// each file once. visit returns false to stop the walk. Throws OpenError.
void for_each_embedded_file(std::string_view pdf, const EmbeddedFileLimits& limits,
                            const std::function<bool(EmbeddedFile&&)>& visit);

}  // namespace kt::pdf
