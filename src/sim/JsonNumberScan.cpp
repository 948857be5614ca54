/*
 * Finds the numbers too large for the parser in one pass and builds a copy of the text with 0 in
 * their place. The constructor works as a small tokenizer: it jumps over strings, hands runs of
 * number characters to number(), and follows brackets and commas to know which member a value
 * belongs to. number() copies the text between one replacement and the next, and the constructor
 * adds the tail. The structure of the JSON is not checked here.
 */
#include "sim/JsonNumberScan.h"

#include <Poco/NumberParser.h>
#include <Poco/UTF8String.h>

#include <cctype>

namespace kvz::sim {
namespace {

bool isDigit(char c) {
    return std::isdigit(static_cast<unsigned char>(c)) != 0;
}

bool inNumber(char c) {
    // Accepts more than the grammar does, so that 1-2 stays one token and wellFormed refuses it
    // whole.
    return isDigit(c) || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

// The index just past the string that starts with the quote at `begin` (or the end of the text).
std::size_t stringEnd(const std::string& json, std::size_t begin) {
    for (std::size_t i = begin + 1; i < json.size(); ++i) {
        if (json[i] == '\\') {
            // Skips the character after a backslash, so an escaped quote does not end the string.
            ++i;
        } else if (json[i] == '"') {
            return i + 1;
        }
    }
    return json.size();
}

std::string memberName(const std::string& json, std::size_t begin, std::size_t end) {
    const auto first = json.begin() + static_cast<std::ptrdiff_t>(begin + 1);
    const auto last = json.begin() + static_cast<std::ptrdiff_t>(end - 1);
    const std::string raw(first, last);
    return raw.find('\\') == std::string::npos ? raw : Poco::UTF8::unescape(raw);
}

std::size_t skipDigits(const std::string& token, std::size_t i) {
    while (i < token.size() && isDigit(token[i])) {
        ++i;
    }
    return i;
}

// A number as JSON writes it: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
bool wellFormed(const std::string& token, bool& integer) {
    // The token has at least one character, as the constructor starts one only at a minus sign or
    // a digit.
    std::size_t i = token[0] == '-' ? 1 : 0;
    if (i == token.size() || !isDigit(token[i])) {
        return false;
    }
    // A leading zero stands alone: for 012 the scan stops at the 1, and the last test refuses the
    // token.
    i = token[i] == '0' ? i + 1 : skipDigits(token, i);
    integer = true;
    if (i < token.size() && token[i] == '.') {
        const std::size_t digits = i + 1;
        i = skipDigits(token, digits);
        if (i == digits) {
            return false;
        }
        integer = false;
    }
    if (i < token.size() && (token[i] == 'e' || token[i] == 'E')) {
        std::size_t digits = i + 1;
        if (digits < token.size() && (token[digits] == '+' || token[digits] == '-')) {
            ++digits;
        }
        i = skipDigits(token, digits);
        if (i == digits) {
            return false;
        }
        integer = false;
    }
    return i == token.size();
}

bool fitsSixtyFourBits(const std::string& token) {
    const bool negative = token[0] == '-';
    const std::string digits = token.substr(negative ? 1 : 0);
    const std::string largest = negative ? "9223372036854775808" : "18446744073709551615";
    // Compares digits as text, since the value may fit no integer type. Fewer digits mean a
    // smaller number, and at equal length text order is numeric order: 18446744073709551616 has 20
    // digits like the limit but ends in 6, not 5, so it does not fit. This needs a token without
    // leading zeros, which wellFormed ensures.
    return digits.size() < largest.size() || (digits.size() == largest.size() && digits <= largest);
}

bool tooLarge(const std::string& token, bool& integer) {
    if (!wellFormed(token, integer)) {
        return false;
    }
    double ignored = 0;
    return integer ? !fitsSixtyFourBits(token) : !Poco::NumberParser::tryParseFloat(token, ignored);
}

std::string shown(const std::string& token) {
    if (token.size() <= JsonNumberScan::maxShownLength) {
        return token;
    }
    // 37 characters and the three dots make up the 40 allowed.
    return token.substr(0, JsonNumberScan::maxShownLength - 3) + "...";
}

}  // namespace

// Walks the text once, keeping only what it needs to tell top-level members from the rest: the
// nesting depth, whether the top level is an object, and whether a member name comes next.
JsonNumberScan::JsonNumberScan(const std::string& json) {
    std::size_t depth = 0;
    bool topObject = false;
    bool nameNext = false;
    for (std::size_t i = 0; i < json.size();) {
        const char c = json[i];
        const bool topLevel = depth == 1 && topObject;
        if (c == '"') {
            const std::size_t end = stringEnd(json, i);
            if (topLevel && nameNext) {
                m_member = memberName(json, i, end);
                // Forgets an earlier value of the same name: in {"a":1e999,"a":5} the 5 counts,
                // and a must not be reported as too large.
                m_members.erase(m_member);
                nameNext = false;
            }
            i = end;
        } else if (c == '-' || isDigit(c)) {
            std::size_t end = i;
            while (end < json.size() && inNumber(json[end])) {
                ++end;
            }
            number(json, i, end, topLevel);
            i = end;
        } else {
            if (c == '{' || c == '[') {
                topObject = depth == 0 ? c == '{' : topObject;
                ++depth;
                // Opening a nested object or array clears the flag, and the next comma back at
                // depth 1 sets it again.
                nameNext = depth == 1 && c == '{';
            } else if ((c == '}' || c == ']') && depth > 0) {
                // Not reached at depth 0, where a stray closing bracket would wrap the unsigned
                // count.
                --depth;
            } else if (c == ',' && topLevel) {
                nameNext = true;
            }
            ++i;
        }
    }
    if (m_found) {
        m_rewritten.append(json, m_copied, std::string::npos);
    }
}

void JsonNumberScan::number(const std::string& json, std::size_t begin, std::size_t end,
                            bool member) {
    const std::string token = json.substr(begin, end - begin);
    bool integer = false;
    if (!tooLarge(token, integer)) {
        return;
    }
    m_found = true;
    // For {"a":1e999,"b":2} the number spans 5 to 10: five characters are copied, a 0 is added and
    // m_copied becomes 10, from where the constructor appends the rest.
    m_rewritten.append(json, m_copied, begin - m_copied);
    m_rewritten += '0';
    m_copied = end;
    // A number nested deeper, as in {"a":[1e999]}, is replaced but not recorded.
    if (member) {
        m_members[m_member] = LargeNumber{shown(token), integer};
    }
}

}  // namespace kvz::sim
