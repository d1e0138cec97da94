// Start-up: the time from starting kv360 in an 80x25 pty to its help page
// drawn (title bar, help text and the key prompt all on the terminal), its
// peak memory there, and whether the first thing the terminal got was the
// whole page or a frame that was drawn over afterwards. picocom and tio,
// when installed, are started the same way on a pty pair standing for a
// port, for the time to their first output line (and to the line that says
// they are ready) and their peak memory, in the same run.
//
// Prints figures; nothing asserts a time. Run `build/startup_bench`
// (`--quick` for fewer runs).
#include <unistd.h>
#include <vterm.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "bench/figures.h"
#include "e2e/harness.h"
#include "e2e/session.h"

namespace {

using bench::fmt;
using bench::installed;
using bench::now_s;
using bench::Row;
using bench::vm_hwm_kb;

const std::string kTitle = "GESTION DE MOTEUR PAS";
const std::string kLastHelpLine = "velopper votre propre logiciel.";
using e2e::session::kKeyPrompt;

// The screen a fresh 80x25 terminal shows after `bytes`, row by row.
std::vector<std::string> replay(const std::string& bytes) {
  VTerm* vt = vterm_new(25, 80);
  vterm_set_utf8(vt, 1);
  VTermScreen* screen = vterm_obtain_screen(vt);
  vterm_screen_enable_altscreen(screen, 1);
  vterm_screen_reset(screen, 1);
  vterm_input_write(vt, bytes.data(), bytes.size());
  vterm_screen_flush_damage(screen);
  std::vector<std::string> rows;
  for (int r = 0; r < 25; ++r) {
    std::string row;
    for (int c = 0; c < 80; ++c) {
      VTermScreenCell cell{};
      vterm_screen_get_cell(screen, VTermPos{r, c}, &cell);
      const uint32_t ch = cell.chars[0] == 0 ? ' ' : cell.chars[0];
      // Only the text's ASCII matters for the checks below.
      row += ch < 128 ? static_cast<char>(ch) : '?';
    }
    rows.push_back(row);
  }
  vterm_free(vt);
  return rows;
}

bool blank(const std::vector<std::string>& rows) {
  for (const std::string& r : rows)
    if (r.find_first_not_of(' ') != std::string::npos) return false;
  return true;
}

bool help_page(const std::vector<std::string>& rows) {
  return rows[0].find(kTitle) != std::string::npos &&
         rows[24].find(kKeyPrompt) != std::string::npos &&
         std::any_of(rows.begin(), rows.end(), [](const std::string& r) {
           return r.find(kLastHelpLine) != std::string::npos;
         });
}

struct Sample {
  double first_s = -1;  // kv360: help page drawn; peers: first output line
  double ready_s = -1;  // peers: their "ready" line
  long hwm_kb = -1;
  std::vector<size_t> chunks;  // sizes of the terminal's reads, up to the page
  std::string raw;
  bool timed_out = false;
};

// Starts the program and pumps its terminal until `done(raw, screen)` says
// the awaited output is there.
Sample start_once(const e2e::Options& o, const std::function<bool(e2e::Terminal&)>& first,
                  const std::function<bool(e2e::Terminal&)>& ready) {
  Sample s;
  const double t0 = now_s();
  e2e::Terminal term(o);
  size_t seen = 0;
  const double end = t0 + 5;
  while (now_s() < end) {
    term.pump(20);
    const size_t size = term.raw_output().size();
    if (size == seen) continue;
    if (s.first_s < 0) s.chunks.push_back(size - seen);
    seen = size;
    const double t = now_s() - t0;
    if (s.first_s < 0 && first(term)) s.first_s = t;
    if (s.ready_s < 0 && ready && ready(term)) s.ready_s = t;
    if (s.first_s >= 0 && (!ready || s.ready_s >= 0)) break;
  }
  s.timed_out = s.first_s < 0;
  // Peak memory once the page (or the peer's greeting) is out.
  term.wait_for([] { return false; }, 0.05);
  s.hwm_kb = vm_hwm_kb(term.pid());
  s.raw = term.raw_output();
  return s;
}

struct Summary {
  double median = -1, min = -1, max = -1;
};
Summary summary(std::vector<double> v) {
  v.erase(std::remove_if(v.begin(), v.end(), [](double x) { return x < 0; }), v.end());
  if (v.empty()) return {};
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v.front(), v.back()};
}

long median_of(std::vector<long> v) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  bool quick = false;
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--quick") == 0) quick = true;
  const int runs = quick ? 10 : 40;
  std::printf("start-up bench: %s, %d runs each, 80x25 pty read by libvterm%s\n\n", KV360_BIN, runs,
              quick ? " (--quick)" : "");

  // kv360 to its help page.
  e2e::TempDir dir;
  e2e::Options kv;
  kv.program = KV360_BIN;
  kv.cwd = dir.path();
  kv.env["DRIVE_C"] = dir.path();
  std::vector<double> kv_t;
  std::vector<long> kv_hwm;
  int whole_first = 0, blank_first = 0, redrawn = 0, timed_out = 0;
  size_t max_chunks = 0, max_bytes_before_title = 0, max_bytes_after = 0;
  for (int i = 0; i < runs; ++i) {
    const Sample s = start_once(
        kv,
        [](e2e::Terminal& t) {
          return t.row_text(1).find(kTitle) != std::string::npos &&
                 t.row_text(25).find(kKeyPrompt) != std::string::npos &&
                 t.screen_text().find(kLastHelpLine) != std::string::npos;
        },
        nullptr);
    if (s.timed_out) {
      ++timed_out;
      continue;
    }
    kv_t.push_back(s.first_s);
    kv_hwm.push_back(s.hwm_kb);
    // What the terminal showed after each of its reads up to the page.
    size_t at = 0;
    bool first_is_page = false;
    for (size_t c = 0; c < s.chunks.size(); ++c) {
      at += s.chunks[c];
      const std::vector<std::string> screen = replay(s.raw.substr(0, at));
      if (c == 0) {
        first_is_page = help_page(screen);
        if (blank(screen)) ++blank_first;
      }
    }
    if (first_is_page) ++whole_first;
    max_chunks = std::max(max_chunks, s.chunks.size());
    const size_t title = s.raw.find(kTitle);
    if (title != std::string::npos)
      max_bytes_before_title = std::max(max_bytes_before_title, title);
    // Anything written after the page was complete (50 ms watched) draws over it.
    max_bytes_after = std::max(max_bytes_after, s.raw.size() - at);
    if (replay(s.raw) != replay(s.raw.substr(0, at))) ++redrawn;
  }
  const Summary kvs = summary(kv_t);
  const long kv_mem = median_of(kv_hwm);
  std::printf("kv360, start to drawn help page: median %.2f ms, min %.2f, max %.2f (%zu runs%s)\n",
              kvs.median * 1e3, kvs.min * 1e3, kvs.max * 1e3, kv_t.size(),
              timed_out ? (", " + std::to_string(timed_out) + " timed out").c_str() : "");
  std::printf("  peak memory (VmHWM) at the help page: median %.2f MB (%ld kB)\n",
              double(kv_mem) / 1024.0, kv_mem);
  std::printf(
      "  first read of the terminal already the whole help page: %d of %zu runs; "
      "a blank screen first: %d; reads up to the page: at most %zu; bytes before the "
      "title text: at most %zu; bytes written after the page within 50 ms: at most %zu; "
      "page changed afterwards: %d runs\n\n",
      whole_first, kv_t.size(), blank_first, max_chunks, max_bytes_before_title, max_bytes_after,
      redrawn);

  struct Peer {
    std::string name, command, ready_text;
    Summary first, ready;
    long hwm = -1;
  };
  std::vector<Peer> peers;
  if (installed("/usr/bin/picocom"))
    peers.push_back({"picocom", "picocom -b 9600 PORT", "Terminal ready", {}, {}});
  if (installed("/usr/bin/tio")) peers.push_back({"tio", "tio -b 9600 PORT", "Connected", {}, {}});
  for (Peer& p : peers) {
    std::vector<double> first, ready;
    std::vector<long> hwm;
    for (int i = 0; i < runs; ++i) {
      e2e::PortPair port;
      e2e::Options o;
      // Started directly (no shell in between): argv split on spaces.
      std::vector<std::string> words;
      std::string c = p.command;
      for (size_t at; (at = c.find("PORT")) != std::string::npos;) c.replace(at, 4, port.path());
      for (size_t a = 0, b; a < c.size(); a = b + 1) {
        b = c.find(' ', a);
        if (b == std::string::npos) b = c.size();
        words.push_back(c.substr(a, b - a));
      }
      o.program = std::string("/usr/bin/") + words[0];
      o.args.assign(words.begin() + 1, words.end());
      o.cwd = dir.path();
      const std::string ready_text = p.ready_text;
      const Sample s = start_once(
          o, [](e2e::Terminal& t) { return t.raw_output().find('\n') != std::string::npos; },
          [ready_text](e2e::Terminal& t) {
            return t.raw_output().find(ready_text) != std::string::npos;
          });
      first.push_back(s.first_s);
      ready.push_back(s.ready_s);
      hwm.push_back(s.hwm_kb);
    }
    p.first = summary(first);
    p.ready = summary(ready);
    p.hwm = median_of(hwm);
    std::printf(
        "%s on a pty pair: first output line median %.2f ms (min %.2f, max %.2f); "
        "\"%s\" median %.2f ms; VmHWM %.2f MB\n",
        p.name.c_str(), p.first.median * 1e3, p.first.min * 1e3, p.first.max * 1e3,
        p.ready_text.c_str(), p.ready.median * 1e3, double(p.hwm) / 1024.0);
  }
  if (peers.empty()) std::printf("peers: neither picocom nor tio is installed; skipped\n");

  std::vector<Row> table;
  const Peer* pico = nullptr;
  for (const Peer& p : peers)
    if (p.name == "picocom") pico = &p;
  table.push_back({"start to help page (median)", fmt("%.2f ms", kvs.median * 1e3),
                   pico ? fmt("%.2f ms picocom", pico->first.median * 1e3) : "",
                   pico ? fmt("%.2f", kvs.median / pico->first.median) : "",
                   "<= 5 ms, <= picocom"});
  for (const Peer& p : peers)
    if (&p != pico)
      table.push_back({"start to help page (median)", fmt("%.2f ms", kvs.median * 1e3),
                       fmt("%.2f ms ", p.first.median * 1e3) + p.name,
                       fmt("%.2f", kvs.median / p.first.median), ""});
  table.push_back({"peak memory at help page", fmt("%.2f MB", double(kv_mem) / 1024.0),
                   pico ? fmt("%.2f MB picocom", double(pico->hwm) / 1024.0) : "",
                   pico ? fmt("%.2f", double(kv_mem) / double(pico->hwm)) : "", "<= 4 MB"});
  table.push_back({"first terminal read = whole page",
                   std::to_string(whole_first) + "/" + std::to_string(kv_t.size()), "", "", "all"});
  std::printf("\n");
  bench::print_table(table, "kv360", "peer", {34, 14, 20});
  return 0;
}
