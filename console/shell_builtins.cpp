/*
 * Matches names against DOS patterns and composes the text of a directory listing. Both functions
 * work from their arguments alone: the caller reads the directory, keeps the entries that match
 * and prints the returned lines. Those lines are code page 850, where \x82 is an e with an acute
 * accent.
 */
#include "console/shell_builtins.h"

#include <algorithm>
#include <cstdio>

#include "console/ascii.h"
#include "console/cp850.h"

namespace console {
namespace {

constexpr std::size_t kColumn = 16;
constexpr std::size_t kRowWidth = 80;

// "1 234 567": groups of three digits set apart by blanks.
std::string grouped(uint64_t value) {
  std::string digits = std::to_string(value);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A blank goes in where the digits left are a multiple of three: in 1234567 before the 2 (six
    // left) and the 5 (three left).
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ' ';
    out += digits[i];
  }
  return out;
}

std::string right(std::string text, std::size_t width) {
  if (text.size() < width) text.insert(0, width - text.size(), ' ');
  return text;
}

std::string shown_name(const DirEntry& e) {
  std::string name = utf8_to_cp850(e.name);
  for (char& c : name) c = ascii::to_upper(c);
  // In the byte order of the later sort '[' follows the digits and capitals, so directories come
  // after names that start with those.
  return e.directory ? "[" + name + "]" : name;
}

}  // namespace

bool dos_pattern_match(std::string_view pattern, std::string_view name) {
  // Without this case "*.*" would demand a dot and miss a name like "README".
  if (pattern == "*.*") return true;
  // Greedy matching with one backtrack point per '*'.
  std::size_t p = 0, n = 0, star = std::string_view::npos, resume = 0;
  while (n < name.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = n;
    } else if (p < pattern.size() &&
               (pattern[p] == '?' || ascii::to_lower(pattern[p]) == ascii::to_lower(name[n]))) {
      ++p;
      ++n;
    } else if (star != std::string_view::npos) {
      // On a mismatch the last '*' takes one more character and matching restarts behind it. With
      // "*.dat" and "a.b.dat" the first dot fails at 'b', and the star grows to "a.b".
      p = star + 1;
      n = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

std::vector<std::string> wide_listing(const std::vector<DirEntry>& entries,
                                      std::string_view dos_dir, const VolumeInfo& volume) {
  char serial[16];
  std::snprintf(serial, sizeof serial, "%04X-%04X", static_cast<unsigned>(volume.serial >> 16),
                static_cast<unsigned>(volume.serial & 0xFFFFu));
  std::vector<std::string> lines = {
      "",
      " Le volume dans l'unit\x82 C n'a pas de nom",
      std::string(" Le num\x82ro de s\x82rie du volume est ") + serial,
      "",
      std::string(" R\x82pertoire de ") + std::string(dos_dir),
      "",
  };
  if (entries.empty()) {
    lines.emplace_back(kFileNotFound);
    return lines;
  }

  std::vector<std::string> names;
  uint64_t bytes = 0;
  for (const DirEntry& e : entries) {
    names.push_back(shown_name(e));
    bytes += e.size;
  }
  std::sort(names.begin(), names.end());
  std::string row;
  for (const std::string& name : names) {
    // A name of 15 characters takes 16 columns, one of 16 takes 32.
    const std::size_t width = (name.size() / kColumn + 1) * kColumn;  // at least one blank after
    if (!row.empty() && row.size() + std::min(width, kRowWidth) > kRowWidth) {
      lines.push_back(row.substr(0, row.find_last_not_of(' ') + 1));
      row.clear();
    }
    row += name;
    row.append(width - name.size(), ' ');
  }
  // The loop stores a row only when the next name does not fit, so the last one is still pending
  // here.
  lines.push_back(row.substr(0, row.find_last_not_of(' ') + 1));
  lines.push_back(right(std::to_string(entries.size()), 8) + " fichier(s)" +
                  right(grouped(bytes), 15) + " octets");
  // 34 is 8 + 11 + 15, the widths in the line above, so both byte figures end in the same column.
  lines.push_back(right(grouped(volume.free_bytes), 34) + " octets libres");
  return lines;
}

}  // namespace console
