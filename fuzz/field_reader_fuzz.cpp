// Any file contents read by field or by line: every read gives a text of at
// most 32767 bytes or RunError 62 at the end, the reader always gets to the
// end, and nothing after a byte 26 is ever delivered. A file without quotes
// or CR gives the same fields with its LF line ends written as CR LF: a file
// saved on this host reads as its DOS copy does.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "console/errors.h"
#include "console/field_reader.h"

namespace {

// Every field up to the end (blanks alone at the end: 62, noted as such).
std::vector<std::string> all_fields(const std::string& contents) {
  console::StringSource source(contents);
  console::FieldReader reader(source);
  std::vector<std::string> fields;
  try {
    while (!reader.at_end() && fields.size() <= contents.size())
      fields.push_back(reader.read_field());
  } catch (const console::RunError& e) {
    if (e.code() != 62) std::abort();
    fields.emplace_back("<62>");
  }
  return fields;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool by_line = data[0] & 1;
  std::string contents(reinterpret_cast<const char*>(data + 1), size - 1);
  if (!by_line && contents.find_first_of("\"\r") == std::string::npos) {
    std::string dos;
    for (char c : contents) {
      if (c == '\n') dos += '\r';
      dos += c;
    }
    if (all_fields(contents) != all_fields(dos)) std::abort();
  }
  console::StringSource source(contents);
  console::FieldReader reader(source);
  for (size_t reads = 0; reads <= contents.size() + 1; ++reads) {
    if (reader.at_end()) {
      try {
        by_line ? reader.read_line() : reader.read_field();
        std::abort();  // reading at the end must fail
      } catch (const console::RunError& e) {
        if (e.code() != 62) std::abort();
      }
      return 0;
    }
    try {
      std::string text = by_line ? reader.read_line() : reader.read_field();
      if (text.size() > console::FieldReader::kMaxText) std::abort();
      if (text.find('\x1a') != std::string::npos) std::abort();
    } catch (const console::RunError& e) {
      if (e.code() != 62) std::abort();
      return 0;
    }
  }
  std::abort();  // every read consumes at least one byte, so the end must come
}
