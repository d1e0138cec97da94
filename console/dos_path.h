// DOS names on the host's file system, looked up through the Files service
// (host/files.h), so a test can put a fake file system in its place.
//
// Principles of operation
// - A name the programs or the operator give is a code page 850 text in DOS
//   form. Its bytes become UTF-8, backslashes and slashes both separate
//   components, and a drive prefix "C:" stands for the directory named by the
//   environment setting DRIVE_C (default: the home directory). A name without
//   a drive is a host path: relative to the current directory, or absolute
//   from the host's root when it starts with a separator.
// - DOS names know no case: each component that does not exist as written is
//   matched without regard to the case of a-z in its directory (the first
//   match in name order wins), so PORTVUE.CFG finds portvue.cfg.
// - A component that matches nothing is kept as written; opening the result
//   then reports what is missing.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace console {

// The host directory that stands for drive C.
std::string drive_c_root();

// The host path of a DOS name; nullopt when it names a drive other than C.
std::optional<std::string> host_path(std::string_view dos_name);

// The DOS form of the current directory ("C:\ATELIER8\ZK_BIN"): upper case
// under the drive C directory; a directory outside it is shown as its host
// path.
std::string current_dos_directory();

// a-z folded, for name comparisons.
bool same_name_ignoring_case(std::string_view a, std::string_view b);

}  // namespace console
