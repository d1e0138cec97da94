#include "console/dos_path.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "console/host/seam.h"
#include "fakes/fake_host.h"
#include "unit/scoped_env.h"

namespace console {
namespace {

using fakes::FakeTree;
using test::ScopedEnv;

// Drive C is /c; the current directory is /c/work.
TEST(DosPath, NamesFoundWithoutRegardToCaseOrKeptAsWritten) {
  FakeTree tree({"/c/atelier8/portvue.cfg", "/c/DATA/a", "/c/Data/b", "/c/LongFileName.Text",
                 "/c/caf\xc3\x89/x", "/c/.Config", "/c/work/Card.txt", "/etc/hosts"},
                "/c/work");
  host::Replace<host::Files> fake(tree);
  ScopedEnv drive("DRIVE_C", "/c");
  struct Case {
    const char* dos;
    std::optional<std::string> host;
  } cases[] = {
      {"C:\\ATELIER8\\PORTVUE.CFG", "/c/atelier8/portvue.cfg"},  // each component matched
      {"c:/atelier8//Portvue.cfg", "/c/atelier8/portvue.cfg"},   // slashes, doubled too
      {"C:\\Data\\B", "/c/Data/b"},                              // as written wins
      {"C:\\data", "/c/DATA"},                                   // else the first in name order
      {"C:\\LONGFILENAME.TEXT", "/c/LongFileName.Text"},         // no 8.3 cut
      {"C:\\CAF\x90\\X", "/c/caf\xc3\x89/x"},                    // code page 850 to UTF-8
      {"C:\\caf\x82", "/c/caf\xc3\xa9"},                         // only a-z fold: kept
      {"C:\\.CONFIG", "/c/.Config"},                             // hidden names count
      {"C:\\NOPE\\FILE.TXT", "/c/NOPE/FILE.TXT"},                // a missing directory: kept
      {"CARD.TXT", "Card.txt"},                                  // the current directory
      {"C:CARD.TXT", "Card.txt"},                                // the drive's current one
      {"..\\DATA\\A", "../DATA/a"},
      {"\\ETC\\HOSTS", "/etc/hosts"},  // from the host's root
      {"C:\\", "/c"},
      {"", "."},
      {"D:\\X", std::nullopt},  // no other drive
  };
  for (const Case& c : cases) EXPECT_EQ(host_path(c.dos), c.host) << c.dos;
}

TEST(DosPath, CurrentDirectoryInDosFormUnderDriveC) {
  struct Case {
    const char* drive_c;
    const char* cwd;
    const char* dos;
  } cases[] = {
      {"/c", "/c", "C:\\"},
      {"/c/", "/c/atelier8/zk_bin", "C:\\ATELIER8\\ZK_BIN"},
      {"/c", "/c/caf\xc3\xa9", "C:\\CAF\x82"},  // upper case for a-z only
      {"/c", "/cd/x", "/cd/x"},                 // outside drive C: the host path
      {"/", "/usr/lib", "C:\\USR\\LIB"},
  };
  for (const Case& c : cases) {
    FakeTree tree({}, c.cwd);
    host::Replace<host::Files> fake(tree);
    ScopedEnv drive("DRIVE_C", c.drive_c);
    EXPECT_EQ(current_dos_directory(), c.dos) << c.drive_c << " " << c.cwd;
  }
}

}  // namespace
}  // namespace console
