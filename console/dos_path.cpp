/*
 * Translates between DOS names and host paths in both directions. host_path() picks a starting
 * directory from the drive prefix and leading separator, then resolves the name one component at a
 * time against the Files service. current_dos_directory() goes the other way, stripping the drive
 * C root from the working directory. Both take that root from drive_c_root(), which reads the
 * environment at each call.
 */
#include "console/dos_path.h"

#include <cstdlib>
#include <vector>

#include "console/ascii.h"
#include "console/cp850.h"
#include "console/host/files.h"
#include "console/host/seam.h"

namespace console {
namespace {

// The entry of `dir` equal to `name` without regard to case, if any.
std::optional<std::string> find_ignoring_case(host::Files& files, const std::string& dir,
                                              const std::string& name) {
  std::optional<std::string> best;
  // Keeping the smallest match makes the result independent of the listing order: with "FOO" and
  // "Foo" present, "FOO" wins.
  for (const std::string& entry : files.names_in(dir.empty() ? "." : dir))
    if (same_name_ignoring_case(entry, name) && (!best || entry < *best)) best = entry;
  return best;
}

std::string join(const std::string& base, const std::string& part) {
  if (base.empty()) return part;
  if (base.back() == '/') return base + part;
  return base + "/" + part;
}

}  // namespace

bool same_name_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii::to_lower(a[i]) != ascii::to_lower(b[i])) return false;
  return true;
}

std::string drive_c_root() {
  // A variable set to an empty string counts as unset, and the next choice is tried.
  if (const char* d = std::getenv("DRIVE_C"); d != nullptr && *d != '\0') return d;
  if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0') return h;
  return "/";
}

std::optional<std::string> host_path(std::string_view dos_name) {
  std::string name = cp850_to_utf8(dos_name);
  for (char& c : name)
    if (c == '\\') c = '/';

  std::string base;  // "" is the current directory
  if (name.size() >= 2 && name[1] == ':') {
    if (ascii::to_lower(name[0]) != 'c') return std::nullopt;
    name.erase(0, 2);
    // "C:\DATA" starts at the drive's root, but "C:DATA" leaves base empty and is looked up from
    // the current directory.
    if (!name.empty() && name.front() == '/') base = drive_c_root();
  } else if (!name.empty() && name.front() == '/') {
    base = "/";
  }

  host::Files& files = host::use<host::Files>();
  std::string path = base;
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = name.find('/', start);
    if (end == std::string::npos) end = name.size();
    const std::string part = name.substr(start, end - start);
    start = end + 1;
    // Skips the empty piece before a leading separator and those between doubled or after trailing
    // ones.
    if (part.empty()) continue;
    std::string next = join(path, part);
    // An exact name takes precedence over a case-insensitive match. The search runs in path, whose
    // earlier components are already resolved to their host spelling.
    if (part != "." && part != ".." && !files.exists(next))
      if (std::optional<std::string> found = find_ignoring_case(files, path, part))
        next = join(path, *found);
    path = next;
  }
  return path.empty() ? std::string(".") : path;
}

std::string current_dos_directory() {
  const std::string cwd = host::use<host::Files>().working_directory();
  // Trailing slashes are removed so the comparisons below work, but a root of "/" itself is kept.
  std::string root = drive_c_root();
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  std::string rest;
  if (cwd == root) {
    rest = "";
  } else if (root == "/") {
    // "/" needs its own branch: it already ends in the separator that the next test expects after
    // the root. That test keeps "/srv/c2" from passing as a directory under "/srv/c".
    rest = cwd.substr(1);
  } else if (cwd.compare(0, root.size(), root) == 0 && cwd.size() > root.size() &&
             cwd[root.size()] == '/') {
    rest = cwd.substr(root.size() + 1);
  } else {
    return utf8_to_cp850(cwd);
  }
  std::string dos = "C:\\";
  for (char c : rest) dos += c == '/' ? '\\' : ascii::to_upper(c);
  return utf8_to_cp850(dos);
}

}  // namespace console
