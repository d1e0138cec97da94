// The host terminal's tty: how frames reach the terminal and how its
// keyboard's bytes reach the layer. What the frames hold is the renderer's
// (renderer.h), what the bytes mean is the Screen's (its KeyDecoder).
//
// Principles of operation
// - Output goes to the terminal when standard output is one that can address
//   its cursor. A redirected output, and a terminal without cursor
//   addressing (TERM=dumb), get no frames at all but the teletype transcript.
// - Frames never wait for the terminal. They go through a descriptor of
//   their own (the terminal opened once more, non-blocking), so standard
//   input and output, shared with the shell, keep their blocking flag. What
//   the terminal does not take now stays in the one frame buffer; the rest
//   goes when it has room, and only then is the next frame made, so a
//   terminal that stops reading costs neither CPU nor memory. Only the end
//   of the program waits for it to take the last screen.
// - Input. Standard input in raw mode (no echo, no line editing, no signal
//   keys: Ctrl-C is a key), read without blocking (VMIN=0/VTIME=0 and poll,
//   never O_NONBLOCK: stdin and stdout usually share one open file with the
//   shell that started the program). The bytes go to the caller as they
//   were typed; the Screen decodes them into its queue of keys.
// - End of input. A redirected input that ends, a closed descriptor (taken
//   as /dev/null at start, so no file the program opens becomes its
//   standard input) and a terminal that hung up all end the input:
//   input_at_end() says no byte will come.
// - Signals. SIGTERM, SIGHUP, SIGINT, SIGQUIT, SIGUSR1/2, SIGALRM,
//   SIGVTALRM and SIGPROF give the terminal back (termios, the rest of a
//   half-sent frame, then a precomputed restore string, all within 100 ms),
//   drop the serial ports and _exit(0). The SIGHUP of a terminal that hung
//   up is the end of input instead, so that the program ends by its own
//   way out (the card reset where Esc resets it). The crash signals
//   (SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGXCPU,
//   SIGXFSZ) do the same, then end the program by the signal itself (core
//   and wait status kept).
//   SIGWINCH only writes to a self-pipe that the event wait watches.
//   SIGTSTP/SIGCONT leave and re-enter raw mode around a stop, and at once
//   when the kernel drops the stop (an orphaned process group: the program
//   leads its session). The channels' threads block every signal but their
//   own faults, so the handlers run on the program's thread.
#pragma once

#include <string>
#include <string_view>

namespace console {
// Declared only: whether terminfo is loaded is the tty's to know, what the
// table holds is the renderer's (escape_table.h, for any caller of
// escape_table).
struct EscapeTable;
}  // namespace console

namespace console::host {

namespace terminal {

// Sets up output (terminfo or transcript), raw input and the signal hooks.
void start();
// Gives everything back; `restore` is written to the terminal first.
void stop(std::string_view restore);
// False for a redirected output and for a terminal without cursor
// addressing: both get the teletype transcript.
bool output_is_terminal();
// Standard output is a terminal that cannot address its cursor (TERM=dumb):
// it gets the transcript too, but a person reads it as it comes.
bool output_lacks_cursor_addressing();
// Standard input or standard output is not a terminal (a file, a pipe).
bool redirected();
// Called by the signal handlers once the terminal and the ports are given
// back; must be async-signal-safe (the capture file's last write).
void set_signal_flush(void (*flush)(int sig) noexcept);
// The terminal's escape strings (terminfo when TERM is known, else xterm's).
EscapeTable escape_table();

// Writes all of `bytes` to the terminal or the redirected output, waiting
// for room: for the transcript and the last words at the end only.
void write_out(std::string_view bytes);

// Frames never wait for the terminal. The renderer writes a frame into the
// one frame buffer (frame_buffer(), only while !output_pending()), then
// begin_frame_output() sends what the terminal takes now; send_frame() sends
// more of it when output_fd() is writable. A terminal that has hung up
// takes everything (it is dropped).
std::string& frame_buffer();
void begin_frame_output();
void send_frame();
bool output_pending();
int output_fd();  // -1 when output is not a terminal
// Waits until the terminal has taken the whole frame (the end of the program).
void finish_output();
// The string a fatal signal writes before exiting; kept up to date by the
// screen after each frame (async-signal-safe double buffer).
void set_signal_restore(std::string_view bytes);

// Terminal size; false when unknown (not a terminal).
bool size(int& rows, int& columns);
// True once after each SIGWINCH or SIGCONT: the screen must be repainted.
bool take_repaint_request();
int repaint_fd();  // readable after SIGWINCH/SIGCONT; drain_repaint_fd()
void drain_repaint_fd();

// Keyboard. read_input() appends what standard input has, without waiting,
// as it was typed (in the terminal's codeset).
void read_input(std::string& bytes);
int input_fd();  // -1 when input is at its end
// Standard input is at its end (a file or pipe that ended, a terminal that
// hung up): no byte will come.
bool input_at_end();
// Drops what was typed and not read yet.
void discard_input();
// The sequence the terminal sends for a key capability ("kf1", "kcuu1"...),
// nullptr when it has none or terminfo does not know the terminal.
const char* key_capability(const char* name);

}  // namespace terminal
}  // namespace console::host
