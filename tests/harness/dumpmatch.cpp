// Line matcher and twin checker of the dump tests.
#include "zt_dumpmatch.h"

#include <arpa/inet.h>

#include <cctype>
#include <cstdio>
#include <regex>

#include "osd/ipstr.h"

namespace {

// Alerts and internal errors are left out, so an alert arriving between a clear line and its twin
// does not separate the pair in zt_check_twins.
bool is_trace_slot(int slot) {
  return slot == ZELVO_CB_TRACE || slot == ZELVO_CB_TRCLVL || slot == ZELVO_CB_TRCLBL;
}

std::string escape(char c) {
  static const std::string special = R"(\^$.|?*+()[]{}/-)";
  if (special.find(c) != std::string::npos) return std::string("\\") + c;
  return std::string(1, c);
}

// Pattern of one conversion character; empty when it is not one.
std::string conv_pattern(char c, bool width) {
  // Padding from a field width is captured with the number: 42 printed by "%5d" yields the value "
  // 42", and an expected value must contain those spaces.
  const std::string pad = width ? " *" : "";
  switch (c) {
    case 'd':
    case 'i':
      return "(" + pad + "-?[0-9]+)";
    case 'u':
      return "(" + pad + "[0-9]+)";
    case 'x':
      return "(" + pad + "[0-9a-f]+)";
    case 'X':
      return "(" + pad + "[0-9A-F]+)";
    case 'o':
      return "(" + pad + "[0-7]+)";
    case 'c':
      return "([\\s\\S])";
    case 's':
      // The class [\s\S] also matches newlines, which a dot would not. The lazy repeat gives the
      // earliest split: "%s,%s" on "a,b,c" yields "a" and "b,c".
      return "([\\s\\S]*?)";
    case 'p':
      return "(0x[0-9a-f]+|\\(nil\\))";
    default:
      return "";
  }
}

// Tokens of an address in a line: dotted, or its hex word with or without
// "0x", standing alone.
std::regex dotted_re(uint32_t nip) {
  std::string d;
  for (char c : zt_dotted(nip)) d += escape(c);
  return std::regex("(^|[^0-9.])" + d + "($|[^0-9])");
}
std::regex hexword_re(uint32_t nip) {
  return std::regex("(^|[^0-9a-fA-F])(0x)?" + zt_hexword(nip) + "($|[^0-9a-fA-F])");
}

// A line with every dotted address, every address of nips as its hex word
// and every redaction text replaced by "<A>", the "(redacted)" markers
// removed, the padding before an address folded to one space.
std::string normalise(std::string s, const std::vector<uint32_t> &nips) {
  static const std::regex marker(R"(\(redacted\))");
  static const std::regex redtxt(R"(R:[0-9A-F]+)");
  static const std::regex anydotted(R"((^|[^0-9.])[0-9]{1,3}\.[0-9]{1,3}\.[0-9]{1,3}\.[0-9]{1,3}($|[^0-9]))");
  s = std::regex_replace(s, marker, "");
  s = std::regex_replace(s, redtxt, "<A>");
  // The characters around the address are part of the match and are put back by $1 and $2.
  s = std::regex_replace(s, anydotted, "$1<A>$2");
  for (uint32_t a : nips) {
    // The pass above consumes the character after an address, so of two addresses parted by one
    // space it replaces only the first; this pass catches the second if it is in nips.
    s = std::regex_replace(s, dotted_re(a), "$1<A>$2");
    // The tail is group 3 here because the optional 0x takes group 2.
    s = std::regex_replace(s, hexword_re(a), "$1<A>$3");
  }
  // An address in a right-aligned field (the connection table's "%16s")
  // has padding of its text's length: one space stands for any run.
  static const std::regex padded(R"( +<A>)");
  s = std::regex_replace(s, padded, " <A>");
  // An address with its port: the clear text shows the port in host order,
  // the redaction text the stored value unconverted.
  static const std::regex port(R"(<A>:[0-9]+)");
  return std::regex_replace(s, port, "<A>:<P>");
}

}  // namespace

// Drops one trailing newline and the prefix up to the first "}: ", so "ZELVO:[x]{y}: hello\n"
// becomes "hello". Text without the complete prefix keeps everything but that newline.
std::string zt_line_body(const std::string &text) {
  std::string t = text;
  if (!t.empty() && t.back() == '\n') t.pop_back();
  if (t.rfind("ZELVO:[", 0) == 0) {
    const size_t p = t.find("}: ");
    if (p != std::string::npos) return t.substr(p + 3);
  }
  return t;
}

// Returns what stands between the first brace and the first "}: ", "y" for "ZELVO:[x]{y}: hello".
// A missing prefix and an empty tag both give an empty string.
std::string zt_line_tag(const std::string &text) {
  if (text.rfind("ZELVO:[", 0) != 0) return "";
  const size_t open = text.find('{'), close = text.find("}: ");
  if (open == std::string::npos || close == std::string::npos || close < open) return "";
  return text.substr(open + 1, close - open - 1);
}

// Turns a printf format into a pattern with one capture group per conversion, so group k holds the
// k-th printed value. For example "len=%5u%%" becomes "len=( *[0-9]+)%".
std::string zt_fmt_regex(const std::string &fmt) {
  std::string re;
  for (size_t i = 0; i < fmt.size(); ++i) {
    const char c = fmt[i];
    if (c != '%') {
      re += escape(c);
      continue;
    }
    if (i + 1 < fmt.size() && fmt[i + 1] == '%') {
      re += "%";
      ++i;
      continue;
    }
    size_t j = i + 1;
    while (j < fmt.size() && std::string("-+ #0").find(fmt[j]) != std::string::npos) ++j;
    const size_t w0 = j;
    while (j < fmt.size() && (std::isdigit(static_cast<unsigned char>(fmt[j])) || fmt[j] == '*')) ++j;
    // A star counts as a width but makes no group, so value positions follow the conversions and
    // not the printf arguments.
    const bool width = j > w0;
    if (j < fmt.size() && fmt[j] == '.') {
      ++j;
      while (j < fmt.size() && std::isdigit(static_cast<unsigned char>(fmt[j]))) ++j;
    }
    while (j < fmt.size() && std::string("hlLqjzt").find(fmt[j]) != std::string::npos) ++j;
    const std::string p = j < fmt.size() ? conv_pattern(fmt[j], width) : "";
    // Only the percent sign is emitted and i stays put, so the flags and digits skipped above are
    // read again as literal text. A format ending in the middle of a conversion also comes here.
    if (p.empty()) {  // not a conversion: literal
      re += escape(c);
      continue;
    }
    re += p;
    i = j;
  }
  return re;
}

// The whole body has to match, not just a part. On a mismatch vals keeps its former contents.
bool zt_fmt_match(const std::string &fmt, const std::string &body, std::vector<std::string> *vals) {
  const std::regex re(zt_fmt_regex(fmt));
  std::smatch m;
  if (!std::regex_match(body, m, re)) return false;
  if (vals != nullptr) {
    vals->clear();
    // Group 0 is the entire match, so the values start at 1.
    for (size_t k = 1; k < m.size(); ++k) vals->push_back(m[k].str());
  }
  return true;
}

::testing::AssertionResult zt_line_matches(const zt_line &line, const std::string &fmt,
                                           const std::vector<std::string> &want) {
  // The body has lost its final newline, so fmt has to be given without one.
  const std::string body = zt_line_body(line.text);
  std::vector<std::string> vals;
  if (!zt_fmt_match(fmt, body, &vals))
    return ::testing::AssertionFailure() << "line \"" << body << "\" does not match \"" << fmt
                                         << "\"";
  for (size_t k = 0; k < want.size(); ++k) {
    // An empty entry skips that value, and a want shorter than the list leaves the rest unchecked.
    // A want longer than the list fails if the surplus entry is not empty.
    if (want[k].empty()) continue;
    if (k >= vals.size() || vals[k] != want[k])
      return ::testing::AssertionFailure()
             << "line \"" << body << "\": value " << k << " is \""
             << (k < vals.size() ? vals[k] : std::string("<none>")) << "\", not \"" << want[k]
             << "\"";
  }
  return ::testing::AssertionSuccess();
}

std::string zt_dotted(uint32_t nip) {
  char b[INET_ADDRSTRLEN] = {};
  in_addr a{};
  a.s_addr = nip;
  inet_ntop(AF_INET, &a, b, sizeof b);
  return b;
}

std::string zt_hexword(uint32_t nip) {
  char b[16];
  std::snprintf(b, sizeof b, "%x", nip);
  return b;
}

std::vector<zt_line> zt_trace_lines(const std::vector<zt_line> &lines) {
  std::vector<zt_line> out;
  for (const zt_line &l : lines)
    if (is_trace_slot(l.slot)) out.push_back(l);
  return out;
}

::testing::AssertionResult zt_check_twins(const std::vector<zt_line> &all,
                                          const std::vector<uint32_t> &nips) {
  const std::vector<zt_line> lines = zt_trace_lines(all);
  for (size_t i = 0; i < lines.size(); ++i) {
    const zt_line &l = lines[i];
    const std::string body = zt_line_body(l.text);
    // Label 7 marks clear lines, which may show addresses. A line with any other label must show
    // none of nips in either form; twins get this check too, when the loop reaches them on the
    // next pass.
    if (l.label != 7) {
      for (uint32_t a : nips)
        if (std::regex_search(body, dotted_re(a)) || std::regex_search(body, hexword_re(a)))
          return ::testing::AssertionFailure()
                 << "label-" << l.label << " line shows " << zt_dotted(a) << ": \"" << body << "\"";
      continue;
    }
    // The twin has to be the very next trace line, so a clear line at the end of the list fails.
    if (i + 1 >= lines.size() || lines[i + 1].label != 9)
      return ::testing::AssertionFailure() << "clear line without its twin: \"" << body << "\"";
    const std::string twin = zt_line_body(lines[i + 1].text);
    if (twin.find("(redacted)") == std::string::npos)
      return ::testing::AssertionFailure() << "twin does not say (redacted): \"" << twin << "\"";
    if (normalise(body, nips) != normalise(twin, nips))
      return ::testing::AssertionFailure() << "twin differs beyond its addresses:\n  \"" << body
                                           << "\"\n  \"" << twin << "\"";
    for (uint32_t a : nips) {
      const bool shown = std::regex_search(body, dotted_re(a)) || std::regex_search(body, hexword_re(a));
      char r[SZELVO_IPSTR_LEN];
      // normalise turns any redaction text into the same "<A>", so a twin carrying the redaction
      // of a different address would pass the comparison above. This check ties each address shown
      // to its own redaction.
      if (shown && twin.find(szelvo_ipstr_redact(a, r, sizeof r)) == std::string::npos)
        return ::testing::AssertionFailure()
               << "twin lacks the redaction of " << zt_dotted(a) << ": \"" << twin << "\"";
    }
  }
  return ::testing::AssertionSuccess();
}
