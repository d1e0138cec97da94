#include "console/errors.h"

#include <gtest/gtest.h>

#include "console/file_table.h"

namespace console {
namespace {

TEST(RunErrorMessages, KnownNumbersAndTheRest) {
  struct Case {
    int number;
    std::string_view text;
  } cases[] = {
      {5, "Appel de fonction interdit"},
      {24, "D\x82lai d'attente du p\x82riph\x82rique \x82" "coul\x82"},
      {53, "Fichier non trouv\x82"},
      {64, "Nom de fichier incorrect"},
      {69, "D\x82passement de capacit\x82 du tampon de communication"},
      {76, "Chemin d'acc\x8As introuvable"},
      {100, "Erreur non imprimable"},
      {1, "Erreur non imprimable"},
  };
  for (const Case& c : cases) EXPECT_EQ(RunError::message(c.number), c.text) << c.number;
}

TEST(RunErrorState, HandlerEnterAndResume) {
  EXPECT_EQ(RunError::number(), 0);
  RunError::arm_handler();
  RunError::enter_handler(RunError(57));
  EXPECT_TRUE(RunError::handling());
  EXPECT_EQ(RunError::number(), 57);
  RunError::resume_at();
  EXPECT_FALSE(RunError::handling());
  EXPECT_EQ(RunError::number(), 0);
}

struct Dummy : OpenFile {
  bool* closed;
  explicit Dummy(bool* c) : closed(c) {}
  void close() override { *closed = true; }
};

TEST(FileTable, NumbersAreCheckedAndClosedTogether) {
  for (int bad : {0, 256, -1}) {
    try {
      file_table::check_free(bad);
      FAIL();
    } catch (const RunError& e) {
      EXPECT_EQ(e.code(), 52);
    }
  }
  bool a = false, b = false;
  file_table::put(3, std::make_unique<Dummy>(&a));
  file_table::put(200, std::make_unique<Dummy>(&b));
  try {
    file_table::put(3, std::make_unique<Dummy>(&b));
    FAIL();
  } catch (const RunError& e) {
    EXPECT_EQ(e.code(), 55);
  }
  close_all_channels();
  EXPECT_TRUE(a && b);
  EXPECT_TRUE(file_table::open_numbers().empty());
}

}  // namespace
}  // namespace console
