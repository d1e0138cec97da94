// The two commands the programs give the interpreter, carried out by the
// layer itself: a wide listing of the current directory ("Dir *.dat /W") and
// a change of directory ("CD C:\ATELIER8\ZK_BIN").
//
// Principles of operation
// - The listing is composed here as code page 850 lines and written through
//   the screen from the cursor on, as the interpreter's own output would be.
//   Its form: a blank line, the volume lines, the directory line, a blank
//   line, the matching entries five to a row in columns of 16 (a name too
//   long for one column is kept whole and takes as many as it needs),
//   directories in brackets, names in upper case, then the count of entries
//   with their bytes and the free bytes of the volume. Nothing matching:
//   "Fichier introuvable" in place of the entries and totals.
// - Patterns match host names without regard to case: '*' any run, '?' one
//   character; "*.*" and "*" match every name. Names starting with a dot are
//   hidden.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "console/host/files.h"

namespace console {

// What the host's files say of the current directory and its volume.
using DirEntry = host::DirectoryEntry;
using VolumeInfo = host::Volume;

inline constexpr std::string_view kInvalidDirectory = "R\x82pertoire non valide";
inline constexpr std::string_view kFileNotFound = "Fichier introuvable";

bool dos_pattern_match(std::string_view pattern, std::string_view name);

// The lines of a wide listing of `entries` (already matched) in `dos_dir`.
std::vector<std::string> wide_listing(const std::vector<DirEntry>& entries,
                                      std::string_view dos_dir, const VolumeInfo& volume);

}  // namespace console
