#pragma once

#include <set>
#include <string>
#include <vector>

namespace kvz::test_support::docs {

// Reading the project's own documents (README.md, the manual pages' sources, the API documents)
// for the names they list, so that tests can hold them to the code: plain text functions, no
// state. Any thread. readFile throws std::runtime_error naming a file it cannot read.

std::string readFile(const std::string& path);

// The Markdown section under the heading line `heading` (written whole, "## The host program"),
// up to the next heading of the same or a higher level; empty when there is no such heading.
std::string markdownSection(const std::string& text, const std::string& heading);

// The first indented block of a Markdown section (its lines that start with four spaces, up to
// the first line that does not), and the rest of the section after it.
struct SplitSection {
    std::string block;
    std::string rest;
};
SplitSection firstIndentedBlock(const std::string& section);

// The lines of a manual page source's section `.SH NAME` up to the next `.SH`, with roff's `\-`
// read as `-`.
std::vector<std::string> manSection(const std::string& page, const std::string& name);

// The lines that follow a `.TP` request: the tags of a manual page's option list.
std::string manTags(const std::vector<std::string>& lines);
std::string joined(const std::vector<std::string>& lines);

// Every long option named in a text: `--` and a lower-case letter, then letters, digits and `-`.
std::set<std::string> longOptions(const std::string& text);

// The metric names of a page in the Prometheus text format, from its `# TYPE` lines.
std::set<std::string> pageMetricNames(const std::string& page);

// The metric names that the README's metrics list gives: each item of the list under the bullet
// that starts with "- `/mukvz/mrp/metrics`" names its series in backticks before its first
// colon (labels in braces and parenthesised label values left out); a name ending in `*` stands
// for a family (`process_*`).
std::set<std::string> readmeMetricNames(const std::string& section);

// Whether `name` is `pattern` or, for a pattern ending in `*`, starts with what precedes it.
bool nameMatches(const std::string& pattern, const std::string& name);

// One line per name of `expected` that `actual` lacks and per name of `actual` beyond
// `expected` (where names ending in `*` match as families), saying where it is missing:
// "--x: in <expectedWhere>, missing from <actualWhere>".
std::vector<std::string> disagreements(const std::set<std::string>& expected,
                                       const std::string& expectedWhere,
                                       const std::set<std::string>& actual,
                                       const std::string& actualWhere);

}  // namespace kvz::test_support::docs
