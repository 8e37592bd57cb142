// The control-sequence parser: a state machine of the DEC/ECMA-48 kind over code points.
//
// Ground text goes to the sink in runs; C0 controls are executed; CSI sequences are
// dispatched with their parameters; ESC 7 / ESC 8 too; every other escape sequence and every
// string (OSC, DCS, SOS, PM, APC) is consumed. No input makes it raise or loop, and what it
// holds is bounded: parameters saturate, CAN and SUB abort a sequence, and a string ends at
// BEL, ST (ESC \ or U+009C) or the next ESC. A string a program leaves open ends at the next
// line feed, which still counts, so that it hides no more than its own line (a title, say),
// never the rest of the output; one that goes on for kLongestString characters was never a
// string: what it held is shown as text, and what follows with it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "terminal/params.hpp"

namespace terminal {

enum class State : std::uint8_t {
  ground,
  escape,
  escape_intermediate,
  csi_entry,
  csi_param,
  csi_intermediate,
  csi_ignore,
  string,
  string_escape,
};

struct Parser {
  static constexpr std::uint32_t kLongestString = 4096;

  State state = State::ground;
  Params params;
  std::u32string body;  // of an open string, from its introducer on (ESC left out)
  char private_marker = 0;   // '<', '=', '>' or '?' right after CSI
  bool intermediates = false;

  void reset() { state = State::ground; }
};

constexpr char32_t kCan = 0x18;
constexpr char32_t kSub = 0x1a;
constexpr char32_t kEsc = 0x1b;

/// Printable in the ground state: not a C0 or C1 control, not DEL.
inline bool printable(char32_t c) { return c >= 0x20 && c != 0x7f && (c < 0x80 || c > 0x9f); }

inline void open_string(Parser& p, char32_t introducer) {
  p.state = State::string;
  p.body.assign(1, introducer);
}

/// An open string that turned out not to be one: its text goes to the sink.
template <class Sink>
void break_string(Parser& p, Sink& sink) {
  p.state = State::ground;
  if (!p.body.empty()) sink.print(p.body.data(), p.body.size());
  std::u32string().swap(p.body);
}

/// Feeds `n` code units of one width (a str's kind) to `sink`, which has
/// print(const C*, size_t), execute(char32_t), csi(const Params&, char private_marker,
/// bool intermediates, char32_t final) and escape(char32_t final).
template <class Sink, class C>
void parse(Parser& p, Sink& sink, const C* text, std::size_t n) {
  std::size_t i = 0;
  while (i < n) {
    if (p.state == State::ground) {
      std::size_t end = i;
      while (end < n && printable(static_cast<char32_t>(text[end]))) ++end;
      if (end > i) {
        sink.print(text + i, end - i);
        i = end;
        continue;
      }
    }
    const auto c = static_cast<char32_t>(text[i]);
    // Whether `c` is to be looked at again in the state it leads to.
    bool again = false;
    switch (p.state) {
      case State::ground:
        if (c == kEsc) {
          p.state = State::escape;
        } else if (c < 0x20) {
          sink.execute(c);
        } else if (c == 0x9b) {
          p.state = State::csi_entry;
          p.params.clear();
          p.private_marker = 0;
          p.intermediates = false;
        } else if (c == 0x90 || c == 0x98 || c == 0x9d || c == 0x9e || c == 0x9f) {
          open_string(p, c == 0x90 ? U'P' : c == 0x98 ? U'X' : c == 0x9d ? U']' : c == 0x9e ? U'^' : U'_');
        }
        // Other C1 controls and DEL are consumed.
        break;
      case State::escape:
      case State::escape_intermediate:
        if (c == kEsc) {
          p.state = State::escape;
        } else if (c == kCan || c == kSub) {
          p.state = State::ground;
        } else if (c < 0x20) {
          // An escape that starts nothing: dropped, the control still counts.
          p.state = State::ground;
          sink.execute(c);
        } else if (c >= 0x20 && c <= 0x2f) {
          p.state = State::escape_intermediate;
        } else if (c >= 0x80) {
          p.state = State::ground;
          again = true;
        } else if (c == 0x7f) {
          // ignored
        } else if (p.state == State::escape && c == '[') {
          p.state = State::csi_entry;
          p.params.clear();
          p.private_marker = 0;
          p.intermediates = false;
        } else if (p.state == State::escape &&
                   (c == ']' || c == 'P' || c == 'X' || c == '^' || c == '_')) {
          open_string(p, c);
        } else {
          if (p.state == State::escape) sink.escape(c);
          p.state = State::ground;
        }
        break;
      case State::csi_entry:
      case State::csi_param:
      case State::csi_intermediate:
      case State::csi_ignore:
        if (c == kEsc) {
          p.state = State::escape;
        } else if (c == kCan || c == kSub) {
          p.state = State::ground;
        } else if (c < 0x20) {
          sink.execute(c);  // as a terminal does, in the middle of a sequence
        } else if (c >= 0x80) {
          p.state = State::ground;
          again = true;
        } else if (c >= 0x40 && c <= 0x7e) {
          if (p.state != State::csi_ignore) {
            sink.csi(p.params, p.private_marker, p.intermediates, c);
          }
          p.state = State::ground;
        } else if (p.state == State::csi_ignore || c == 0x7f) {
          // ignored
        } else if (c >= 0x20 && c <= 0x2f) {
          p.intermediates = true;
          p.state = State::csi_intermediate;
        } else if (p.state == State::csi_intermediate ||
                   (c >= 0x3c && p.state != State::csi_entry)) {
          // A parameter after an intermediate, or a private marker after a parameter.
          p.state = State::csi_ignore;
        } else {
          if (c >= '0' && c <= '9') {
            p.params.digit(static_cast<unsigned>(c - '0'));
          } else if (c == ';' || c == ':') {
            p.params.separator(c == ':');
          } else {  // '<', '=', '>' or '?' right after CSI
            p.private_marker = static_cast<char>(c);
          }
          p.state = State::csi_param;
        }
        break;
      case State::string:
        if (c == 0x07 || c == 0x9c || c == kCan || c == kSub) {
          p.state = State::ground;  // ended, or aborted: nothing to show
          std::u32string().swap(p.body);
        } else if (c == kEsc) {
          p.state = State::string_escape;
        } else if (c == '\n') {
          p.state = State::ground;
          std::u32string().swap(p.body);
          again = true;
        } else if (p.body.size() >= Parser::kLongestString) {
          break_string(p, sink);
          again = true;
        } else if (printable(c)) {
          p.body.push_back(c);
        }
        // Other controls within a string are consumed.
        break;
      case State::string_escape:
        // ST ends the string; any other escape ends it too and starts anew.
        std::u32string().swap(p.body);
        p.state = c == '\\' ? State::ground : State::escape;
        again = c != '\\';
        break;
    }
    if (!again) ++i;
  }
}

}  // namespace terminal
