#include "console/errors.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "console/ascii.h"
#include "console/capture.h"
#include "console/cp850.h"
#include "console/file_table.h"
#include "console/host/process.h"
#include "console/screen.h"
#include "console/waits.h"

namespace console {
namespace {

struct ErrorState {
  bool armed = false;
  bool handling = false;
  int number = 0;
  // What failed, of the error being handled or reported (RunError::about).
  std::string subject;
  std::string reason;
  std::string module = "        ";
};

ErrorState& state() {
  static ErrorState s;
  return s;
}

// Message table, code page 850 bytes (0x82 e-acute, 0x8A e-grave, 0x85
// a-grave, 0x88 e-circumflex, 0x8B i-diaeresis, 0xF8 degree).
struct Message {
  int number;
  const char* text;
};
constexpr Message kMessages[] = {
    {2, "Erreur de syntaxe"},
    {3, "RETURN sans GOSUB"},
    {4,
     "Donn\x82"
     "es \x82puis\x82"
     "es"},
    {5, "Appel de fonction interdit"},
    {6, "D\x82passement de capacit\x82"},
    {7, "M\x82moire insuffisante"},
    {9, "Indice en dehors des limites"},
    {10,
     "Cette d\x82"
     "finition existe d\x82j\x85"},
    {11, "Division par z\x82ro"},
    {13, "Types incompatibles"},
    {14, "Espace pour cha\x8Cnes satur\x82"},
    {16, "Formule de cha\x8Cne trop complexe"},
    {19, "Pas de RESUME"},
    {20, "RESUME sans erreur"},
    {24,
     "D\x82lai d'attente du p\x82riph\x82rique \x82"
     "coul\x82"},
    {25,
     "D\x82"
     "faillance du p\x82riph\x82rique"},
    {27, "Attente papier"},
    {39, "CASE ELSE attendu"},
    {40, "Variable requise"},
    {50, "D\x82passement de capacit\x82 de FIELD"},
    {51, "Erreur interne"},
    {52, "Nom ou num\x82ro de fichier incorrect"},
    {53, "Fichier non trouv\x82"},
    {54, "Mode d'acc\x8As au fichier incorrect"},
    {55, "Fichier d\x82j\x85 ouvert"},
    {56, "Instruction FIELD active"},
    {57,
     "Erreur d'entr\x82"
     "e/sortie sur p\x82riph\x82rique"},
    {58, "Ce fichier existe d\x82j\x85"},
    {59, "Longueur d'enregistrement incorrecte"},
    {61, "Disque satur\x82"},
    {62,
     "Entr\x82"
     "e hors des limites du fichier"},
    {63, "Num\x82ro d'enregistrement incorrect"},
    {64, "Nom de fichier incorrect"},
    {67, "Trop de fichiers"},
    {68, "P\x82riph\x82rique non disponible"},
    {69, "D\x82passement de capacit\x82 du tampon de communication"},
    {70, "Acc\x8As refus\x82"},
    {71, "Disque non pr\x88t"},
    {72,
     "Disque d\x82"
     "fectueux"},
    {73,
     "Caract\x82ristique avanc\x82"
     "e non disponible"},
    {74, "Renommer sur plusieurs disques"},
    {75, "Erreur de chemin d'acc\x8As/d'acc\x8As au fichier"},
    {76, "Chemin d'acc\x8As introuvable"},
};
constexpr std::string_view kUnprintable = "Erreur non imprimable";
constexpr std::string_view kIn = " dans ";
constexpr std::string_view kLine = "ligne ";
constexpr std::string_view kNoLine = "Pas de num\x82ro de ligne dans ";
constexpr std::string_view kModule = "module ";
constexpr std::string_view kAt = " \x85 l'adresse ";
constexpr std::string_view kPressKey = "Appuyez sur une touche pour retourner au syst\x8Ame";

std::string hex4(unsigned v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04X", v & 0xFFFFu);
  return buf;
}

// "kv360" of "KV360   ".
std::string program_name() {
  std::string name = state().module;
  name.erase(std::min(name.find(' '), name.size()));
  for (char& c : name) c = ascii::to_lower(c);
  return name;
}

// The end of a run that failed: the terminal is back by now (and the
// capture's own note, if any, written), so the line is the last thing above
// the shell's prompt; the exit status is the number, which a script can test.
[[noreturn]] void exit_on_error(int number) {
  const std::string line =
      failure_line(program_name(), number, state().subject, state().reason, terminal_charset());
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
  host::exit_process(error_exit_status(number));
}

// The untrapped failure's report: its message, where (these programs carry no
// line numbers, so the location names the failing operation by its number)
// and, on a terminal, a key; then the run ends on the number.
[[noreturn]] void report_and_end(int number, const std::string& subject,
                                 const std::string& reason) {
  state().number = number;
  state().subject = subject;
  state().reason = reason;
  capture::end("error " + std::to_string(number));
  try {
    Screen::write_line("");
    std::string line(RunError::message(number));
    line += kIn;
    line += kLine;
    line += kNoLine;
    line += kModule;
    line += state().module;
    line += kAt;
    const auto location = static_cast<unsigned>(number & 0xFF);
    line += hex4(location >> 16) + ":" + hex4(location);
    Screen::write_text(line);
    Screen::write_line("");
  } catch (...) {
  }
  try {
    close_all_channels();
  } catch (...) {
  }
  // The key may be a long time coming: the capture is written out now.
  capture::flush();
  if (!Screen::redirected()) {
    try {
      wait_return_key();
    } catch (...) {
    }
  }
  throw ProgramEnd(number);
}

}  // namespace

std::string failure_line(std::string_view program, int number, std::string_view subject,
                         std::string_view reason, const Charset& charset) {
  // The subject comes from the environment or the host's file names: no
  // control of it reaches the terminal as one.
  const auto printable = [](std::string_view text) {
    std::string out(text);
    for (char& c : out)
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
    return out;
  };
  std::string line(program);
  line += ": error " + std::to_string(number) + ": ";
  line += charset.text(RunError::message(number));
  if (!subject.empty()) line += ": " + printable(subject);
  if (!reason.empty()) line += ": " + printable(reason);
  line += '\n';
  return line;
}

int error_exit_status(int number) { return number >= 1 && number <= 255 ? number : 255; }

void wait_return_key() {
  Screen::write_line("");
  Screen::write_text(kPressKey);
  Screen::flush();
  pause_for(0.25);
  Screen::discard_keys();
  wait_for_key();
  Screen::write_line("");
}

const char* RunError::what() const noexcept {
  static thread_local std::string text;
  text = std::string(message(number_));
  return text.c_str();
}

std::string_view RunError::message(int number) {
  for (const Message& m : kMessages)
    if (m.number == number) return m.text;
  return kUnprintable;
}

void RunError::arm_handler() { state().armed = true; }
bool RunError::handler_armed() { return state().armed; }
void RunError::enter_handler(const RunError& e) {
  state().handling = true;
  state().number = e.code();
  state().subject = e.subject();
  state().reason = e.reason();
}
bool RunError::handling() { return state().handling; }
int RunError::number() { return state().number; }
void RunError::resume_at() {
  if (!state().handling) report_fatal(20);
  state().handling = false;
  state().number = 0;
  state().subject.clear();
  state().reason.clear();
}

std::string RunError::reason_of(int host_errno) { return host_error_text(host_errno); }

void RunError::set_module_name(std::string_view name8) {
  std::string m(name8);
  m.resize(8, ' ');
  state().module = m;
}

void RunError::report_fatal(int number) { report_and_end(number, {}, {}); }

void RunError::report_fatal(const RunError& e) {
  report_and_end(e.code(), e.subject(), e.reason());
}

void close_all_channels() {
  for (int n : file_table::open_numbers()) {
    std::unique_ptr<OpenFile> f = file_table::take(n);
    if (f) f->close();
  }
}

void shut_down() {
  static bool done = false;
  try {
    close_all_channels();
  } catch (...) {
    // A channel that cannot send its last byte is closed all the same.
    for (int n : file_table::open_numbers()) file_table::take(n);
  }
  if (done) return;
  done = true;
  Screen::stop();
  // After the terminal is given back: a failed capture leaves a note there.
  capture::close();
}

void end_program() {
  // Inside the handler the run ends on the error being handled (KV360's
  // report, after its key): the same line and status as an untrapped one.
  const int failed = state().handling ? state().number : 0;
  state().number = 0;
  throw ProgramEnd(failed);
}

void finish_program(const ProgramEnd& end) {
  shut_down();
  if (end.number() != 0) exit_on_error(end.number());
  host::exit_process(0);
}

int device_error_number(int host_errno) {
  switch (host_errno) {
    case EROFS:
      return 70;
    case ENXIO:
    case ENODEV:
      return 68;
    case EAGAIN:
    case EBUSY:
      return 24;
    case ENOSPC:
    case EFBIG:
      return 61;
    case EIO:
    // A USB transfer that met the adapter's pull: a vanished device, as a
    // hung-up one is.
    case ETIMEDOUT:
    case EPROTO:
    case ESHUTDOWN:
      return 57;
    case EACCES:
    case EPERM:
      return 70;
    default:
      return 57;
  }
}

namespace {
// strerror_r is GNU's (the text, in the buffer or not) or the XSI one (0 and
// the text in the buffer); the overload taken says which.
[[maybe_unused]] const char* strerror_r_text(const char* text, const char*) { return text; }
[[maybe_unused]] const char* strerror_r_text(int failed, const char* buffer) {
  return failed == 0 ? buffer : nullptr;
}
}  // namespace

std::string host_error_text(int host_errno) {
  char buffer[256] = {};
  const char* text = strerror_r_text(strerror_r(host_errno, buffer, sizeof buffer), buffer);
  return text != nullptr ? text : "Unknown error " + std::to_string(host_errno);
}

}  // namespace console
