#include "console/errors.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <utility>

#include "console/cp850.h"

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

// The end of a run travels to main with what it ends on: nothing outside the
// handler, the handled error inside it (its line and status then).
TEST(ProgramEnd, CarriesTheHandledErrorOrNothing) {
  const auto ended_on = [] {
    try {
      end_program();
    } catch (const ProgramEnd& end) {
      return end.number();
    }
    return -1;
  };
  EXPECT_EQ(ended_on(), 0);
  RunError::arm_handler();
  RunError::enter_handler(RunError(57));
  EXPECT_EQ(ended_on(), 57);
  RunError::resume_at();
}

// The line of a failed run: the message in the terminal's codeset (é is one
// byte in ISO-8859-1), what failed and why only when known, and no control
// of a device's or file's name reaching the terminal.
TEST(FailureLine, ProgramNumberMessageWhatAndWhy) {
  const Charset utf8;
  const Charset latin1("ISO-8859-1");
  struct Case {
    const Charset& charset;
    int number;
    std::string subject, reason, line;
  } cases[] = {
      {utf8, 68, "COM2=/dev/ttyUSB9", "No such file or directory",
       "kv360: error 68: P\u00e9riph\u00e9rique non disponible: COM2=/dev/ttyUSB9: No such file "
       "or directory\n"},
      {latin1, 68, "COM2=/dev/ttyUSB9", "No such file or directory",
       "kv360: error 68: P\xe9riph\xe9rique non disponible: COM2=/dev/ttyUSB9: No such file or "
       "directory\n"},
      {utf8, 53, "nosuch.dat", "", "kv360: error 53: Fichier non trouv\u00e9: nosuch.dat\n"},
      {utf8, 5, "", "", "kv360: error 5: Appel de fonction interdit\n"},
      {utf8, 100, "", "", "kv360: error 100: Erreur non imprimable\n"},
      {utf8, 70, "COM1=/tmp/\x1b]0;x\x07\x7f", "held by another program",
       "kv360: error 70: Acc\u00e8s refus\u00e9: COM1=/tmp/?]0;x??: held by another program\n"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(failure_line("kv360", c.number, c.subject, c.reason, c.charset), c.line) << c.number;
}

TEST(FailureLine, ExitStatusIsTheNumber) {
  for (const auto& [number, status] :
       {std::pair{1, 1}, {53, 53}, {255, 255}, {0, 255}, {256, 255}, {-1, 255}})
    EXPECT_EQ(error_exit_status(number), status) << number;
}

// What failed travels with the error: the first subject stays, so a caller
// further up does not hide a closer name.
TEST(RunErrorState, WhatFailedTravelsWithTheError) {
  RunError e(68, {.reason = RunError::reason_of(ENOENT)});
  e.about("COM2=/dev/ttyUSB9");
  e.about("COM2=other");
  EXPECT_EQ(e.code(), 68);
  EXPECT_EQ(e.subject(), "COM2=/dev/ttyUSB9");
  EXPECT_EQ(e.reason(), "No such file or directory");
}

}  // namespace
}  // namespace console
