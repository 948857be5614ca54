#pragma once

#include <cstddef>
#include <map>
#include <string>

namespace kvz::sim {

// Finds the numbers of a JSON text that the JSON parser cannot hold: integers beyond 64 bits
// (below -2^63 or above 2^64 - 1) and numbers beyond the range of a double. The parser refuses
// some of them as not JSON and silently wraps others (2^64 reads as 0), so the scan gives the
// text with each of them written as 0, and notes which members of the top-level object held one.
// Only well-formed numbers outside strings are touched; anything else is left for the parser to
// judge.
//
// A value made and used by one thread. Throws only std::bad_alloc.
class JsonNumberScan {
  public:
    struct LargeNumber {
        std::string shown;  // the number as written, cut to maxShownLength characters
        bool integer;       // written without fraction or exponent
    };

    // The longest stretch of a number that a message quotes; longer ones end in "...".
    static constexpr std::size_t maxShownLength = 40;

    explicit JsonNumberScan(const std::string& json);

    bool found() const { return m_found; }
    // The text with every number found written as 0; empty when none was found.
    const std::string& rewritten() const { return m_rewritten; }
    // The top-level members whose value is such a number, by name (the last one of a name wins,
    // as in the parser).
    const std::map<std::string, LargeNumber>& members() const { return m_members; }

  private:
    void number(const std::string& json, std::size_t begin, std::size_t end, bool member);

    bool m_found = false;
    std::string m_rewritten;
    std::size_t m_copied = 0;  // bytes of the input that m_rewritten covers
    std::string m_member;      // the top-level member whose value is being scanned
    std::map<std::string, LargeNumber> m_members;
};

}  // namespace kvz::sim
