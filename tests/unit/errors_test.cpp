#include "console/errors.h"

#include <gtest/gtest.h>

#include <string_view>

namespace console {
namespace {

TEST(RunErrorMessages, KnownNumbersAndTheRest) {
  struct Case {
    int number;
    std::string_view text;
  } cases[] = {
      {5, "Appel de fonction interdit"},
      {24,
       "D\x82lai d'attente du p\x82riph\x82rique \x82"
       "coul\x82"},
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

}  // namespace
}  // namespace console
