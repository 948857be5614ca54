#include "docs/DocText.h"

#include <algorithm>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>

namespace kvz::test_support::docs {
namespace {

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        lines.push_back(line);
    }
    return lines;
}

// The level of a Markdown heading line ("## x" is 2), 0 for any other line.
std::size_t headingLevel(const std::string& line) {
    const std::size_t hashes = line.find_first_not_of('#');
    return hashes != std::string::npos && hashes > 0 && line[hashes] == ' ' ? hashes : 0;
}

bool startsWith(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

// The names in backticks of one item of the metrics list (its lines joined).
void addItemNames(std::string item, std::set<std::string>& names) {
    item = std::regex_replace(item, std::regex(R"(\([^)]*\))"), "");
    const std::size_t colon = item.find(':');
    if (colon != std::string::npos) {
        item.resize(colon);
    }
    const std::regex name("`([a-zA-Z_][a-zA-Z0-9_]*\\*?)(\\{[^`]*\\})?`");
    for (std::sregex_iterator it(item.begin(), item.end(), name), end; it != end; ++it) {
        names.insert((*it)[1]);
    }
}

}  // namespace

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot read " + path);
    }
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string markdownSection(const std::string& text, const std::string& heading) {
    const std::size_t level = headingLevel(heading);
    std::string section;
    bool inside = false;
    for (const std::string& line : linesOf(text)) {
        if (inside) {
            const std::size_t lineLevel = headingLevel(line);
            if (lineLevel > 0 && lineLevel <= level) {
                break;
            }
            section += line + "\n";
        } else {
            inside = line == heading;
        }
    }
    return section;
}

SplitSection firstIndentedBlock(const std::string& section) {
    SplitSection split;
    enum { before, block, after } where = before;
    for (const std::string& line : linesOf(section)) {
        const bool indented = startsWith(line, "    ");
        if (where == before && indented) {
            where = block;
        } else if (where == block && !indented) {
            where = after;
        }
        (where == block ? split.block : split.rest) += line + "\n";
    }
    return split;
}

std::vector<std::string> manSection(const std::string& page, const std::string& name) {
    std::vector<std::string> section;
    bool inside = false;
    for (std::string line : linesOf(page)) {
        if (startsWith(line, ".SH ")) {
            inside = line == ".SH " + name;
            continue;
        }
        if (inside) {
            section.push_back(std::regex_replace(line, std::regex(R"(\\-)"), "-"));
        }
    }
    return section;
}

std::string manTags(const std::vector<std::string>& lines) {
    std::string tags;
    for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
        if (lines[i] == ".TP") {
            tags += lines[i + 1] + "\n";
        }
    }
    return tags;
}

std::string joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) {
        text += line + "\n";
    }
    return text;
}

std::set<std::string> longOptions(const std::string& text) {
    std::set<std::string> options;
    const std::regex option("--[a-z][a-z0-9-]*");
    for (std::sregex_iterator it(text.begin(), text.end(), option), end; it != end; ++it) {
        options.insert(it->str());
    }
    return options;
}

std::set<std::string> pageMetricNames(const std::string& page) {
    std::set<std::string> names;
    const std::regex type("^# TYPE ([a-zA-Z_:][a-zA-Z0-9_:]*) ");
    for (const std::string& line : linesOf(page)) {
        std::smatch match;
        if (std::regex_search(line, match, type)) {
            names.insert(match[1]);
        }
    }
    return names;
}

std::set<std::string> readmeMetricNames(const std::string& section) {
    std::set<std::string> names;
    bool inList = false;
    std::string item;
    for (const std::string& line : linesOf(section)) {
        if (!inList) {
            inList = startsWith(line, "- `/mukvz/mrp/metrics`");
            continue;
        }
        if (startsWith(line, "  - ")) {
            addItemNames(item, names);
            item = line;
        } else if (startsWith(line, "    ")) {
            item += " " + line;
        } else if (!startsWith(line, "  ")) {
            break;
        }
    }
    addItemNames(item, names);
    return names;
}

bool nameMatches(const std::string& pattern, const std::string& name) {
    if (!pattern.empty() && pattern.back() == '*') {
        return startsWith(name, pattern.substr(0, pattern.size() - 1));
    }
    return pattern == name;
}

std::vector<std::string> disagreements(const std::set<std::string>& expected,
                                       const std::string& expectedWhere,
                                       const std::set<std::string>& actual,
                                       const std::string& actualWhere) {
    const auto covered = [](const std::set<std::string>& names, const std::string& name) {
        return std::any_of(names.begin(), names.end(), [&](const std::string& other) {
            return nameMatches(other, name) || nameMatches(name, other);
        });
    };
    std::vector<std::string> lines;
    for (const std::string& name : expected) {
        if (!covered(actual, name)) {
            lines.push_back(name + ": in " + expectedWhere + ", missing from " + actualWhere);
        }
    }
    for (const std::string& name : actual) {
        if (!covered(expected, name)) {
            lines.push_back(name + ": in " + actualWhere + ", missing from " + expectedWhere);
        }
    }
    return lines;
}

}  // namespace kvz::test_support::docs
