// Checks of captured dump lines: a line against a printf format quoted from
// a dump's description, and the clear and redacted twins of lines that show
// addresses.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "zelvo_test.h"

// A line without the "ZELVO:[id.seq]{tag}: " prefix and its final newline.
std::string zt_line_body(const std::string &text);
// The tag of a line's prefix ("" when the line has none).
std::string zt_line_tag(const std::string &text);

// The regular expression of a printf format: every conversion a pattern of
// what it prints (%d a signed number, %u a number, %x lowercase hex, %s any
// text, %p any pointer text, %c one character), the rest literal. Flags,
// width, precision and length modifiers are accepted.
std::string zt_fmt_regex(const std::string &fmt);
// True when body is exactly what fmt can print; the text of each
// conversion goes into vals, in order.
bool zt_fmt_match(const std::string &fmt, const std::string &body,
                  std::vector<std::string> *vals = nullptr);
// gtest form: the line's body against fmt, the values compared with want
// where want holds a non-empty text ("" matches anything).
::testing::AssertionResult zt_line_matches(const zt_line &line, const std::string &fmt,
                                           const std::vector<std::string> &want = {});

// Dotted text and the hex word (%x of the stored value) of an address in
// network order.
std::string zt_dotted(uint32_t nip);
std::string zt_hexword(uint32_t nip);

// Twins: every label-7 line is followed by a label-9 line that says
// "(redacted)" and equals the clear line once its dotted addresses (and
// the hex words of nips) and the twin's redaction texts are set aside, and
// that holds the redaction text of each address of nips the clear line
// shows; no line but a label-7 one holds
// an address of nips, dotted or as its hex word. Lines of the trace slots
// only (alerts are not looked at).
::testing::AssertionResult zt_check_twins(const std::vector<zt_line> &lines,
                                          const std::vector<uint32_t> &nips);

// The trace lines of a capture (alerts and reports dropped).
std::vector<zt_line> zt_trace_lines(const std::vector<zt_line> &lines);
