/*
 * Parses an operation's JSON argument and hands out its members checked for type and range.
 * parse() first lets JsonNumberScan replace the numbers that Poco cannot hold by 0 and keeps the
 * originals by member name; findInteger and findNumber look there before they believe the parsed
 * value. The find functions return nullopt for an absent member and throw for an unsuitable one,
 * and text, integer, number and flag build on them and throw for an absent one too.
 */
#include "sim/JsonArgument.h"

#include <Poco/Exception.h>
#include <Poco/JSON/Parser.h>

#include <utility>

#include "sim/JsonNumberScan.h"
#include "sim/OperationError.h"

namespace kvz::sim {
namespace {

bool isBlank(const std::string& text) {
    // These four are the blanks that JSON allows between tokens; text made of others, such as a
    // form feed, goes to the parser.
    return text.find_first_not_of(" \t\r\n") == std::string::npos;
}

const char* describe(const Poco::Dynamic::Var& value) {
    if (value.isEmpty()) {
        return "null";
    }
    // Asked before isNumeric, because Poco counts a bool as numeric too and true would be
    // described as a number.
    if (value.isBoolean()) {
        return "a boolean";
    }
    if (value.isNumeric()) {
        return "a number";
    }
    if (value.isString()) {
        return "a string";
    }
    if (value.type() == typeid(Poco::JSON::Array::Ptr)) {
        return "an array";
    }
    return "an object";
}

[[noreturn]] void outOfRange(const std::string& name, const std::string& rule) {
    throw OperationError(ErrorCode::outOfRange, "member \"" + name + "\" " + rule);
}

template <typename T>
std::string numberText(T value) {
    // Poco writes a double briefly, 0.5 as 0.5, where std::to_string would give 0.500000.
    Poco::Dynamic::Var var(value);
    return var.convert<std::string>();
}

// The parser's own account of a syntax error, cut so that a message stays short whatever the
// argument holds.
constexpr std::size_t maxParserDetail = 200;

std::string parserDetail(const Poco::Exception& e) {
    const std::string text = e.displayText();
    return text.size() <= maxParserDetail ? text : text.substr(0, maxParserDetail) + "...";
}

}  // namespace

JsonArgument JsonArgument::parse(const std::string& text) {
    if (isBlank(text)) {
        return JsonArgument(new Poco::JSON::Object);
    }
    const JsonNumberScan numbers(text);
    Poco::Dynamic::Var value;
    try {
        Poco::JSON::Parser parser;
        // The 0 put in place of a large number is itself a valid number, so the rest of the text
        // is judged just as it was written.
        value = parser.parse(numbers.found() ? numbers.rewritten() : text);
    } catch (const Poco::Exception& e) {
        throw OperationError(ErrorCode::invalidArgument,
                             "argument is not valid JSON (" + parserDetail(e) + ")");
    }
    if (value.type() != typeid(Poco::JSON::Object::Ptr)) {
        throw OperationError(ErrorCode::invalidArgument,
                             std::string("argument must be a JSON object, not ") + describe(value));
    }
    JsonArgument argument(value.extract<Poco::JSON::Object::Ptr>());
    // An argument made straight from an object has no such record, and its values are taken as
    // they are.
    argument.m_largeNumbers = numbers.members();
    return argument;
}

JsonArgument::JsonArgument(Poco::JSON::Object::Ptr object) : m_object(std::move(object)) {}

bool JsonArgument::has(const std::string& name) const {
    return m_object->has(name);
}

std::optional<std::string> JsonArgument::findText(const std::string& name, std::size_t minLength,
                                                  std::size_t maxLength) const {
    if (!has(name)) {
        return std::nullopt;
    }
    const Poco::Dynamic::Var value = m_object->get(name);
    if (!value.isString()) {
        wrongType(name, "a string", value);
    }
    std::string text = value.extract<std::string>();
    // Both limits are inclusive and count bytes of UTF-8, not characters: a single é has length 2.
    if (text.size() < minLength || text.size() > maxLength) {
        outOfRange(name, minLength == 0 ? "must be at most " + numberText(maxLength) + " bytes long"
                                        : "must be " + numberText(minLength) + " to " +
                                              numberText(maxLength) + " bytes long");
    }
    return text;
}

std::string JsonArgument::text(const std::string& name, std::size_t minLength,
                               std::size_t maxLength) const {
    auto value = findText(name, minLength, maxLength);
    if (!value) {
        missing(name, "a string");
    }
    return *value;
}

std::optional<std::int64_t> JsonArgument::findInteger(const std::string& name, std::int64_t min,
                                                      std::int64_t max) const {
    if (!has(name)) {
        return std::nullopt;
    }
    const Poco::Dynamic::Var value = m_object->get(name);
    const std::string rule = "must be between " + numberText(min) + " and " + numberText(max);
    // Must come before the checks on value, which is only the 0 written in the number's place and
    // would pass for a range such as 0 to 10. An integer like 99999999999999999999 is out of
    // range, while 1e400 has an exponent and is therefore of the wrong type.
    if (const auto large = m_largeNumbers.find(name); large != m_largeNumbers.end()) {
        if (!large->second.integer) {
            wrongType(name, "an integer", value);
        }
        outOfRange(name, rule + ", not " + large->second.shown);
    }
    // isInteger goes by the stored type, so 2.0, held as a double, is refused, and a bool would
    // pass without the first test.
    if (value.isBoolean() || !value.isInteger()) {
        wrongType(name, "an integer", value);
    }
    std::int64_t result = 0;
    try {
        // The scan lets unsigned values up to 2^64 - 1 through; those from 2^63 on, such as
        // 9223372036854775808, do not fit the signed type, and the conversion throws.
        result = value.convert<Poco::Int64>();
    } catch (const Poco::RangeException&) {
        outOfRange(name, rule);
    }
    if (result < min || result > max) {
        outOfRange(name, rule + ", not " + numberText(result));
    }
    return result;
}

std::int64_t JsonArgument::integer(const std::string& name, std::int64_t min,
                                   std::int64_t max) const {
    auto value = findInteger(name, min, max);
    if (!value) {
        missing(name, "an integer");
    }
    return *value;
}

std::optional<double> JsonArgument::findNumber(const std::string& name, double min,
                                               double max) const {
    if (!has(name)) {
        return std::nullopt;
    }
    const Poco::Dynamic::Var value = m_object->get(name);
    const std::string rule = "must be between " + numberText(min) + " and " + numberText(max);
    // Any notation suits a number member, so unlike in findInteger only the range can be wrong
    // here.
    if (const auto large = m_largeNumbers.find(name); large != m_largeNumbers.end()) {
        outOfRange(name, rule + ", not " + large->second.shown);
    }
    if (value.isBoolean() || !value.isNumeric()) {
        wrongType(name, "a number", value);
    }
    const double result = value.convert<double>();
    // Written as a negated test so that NaN fails it as well: comparisons with NaN are false, and
    // result < min || result > max would let it through.
    if (!(result >= min && result <= max)) {
        // Quotes value rather than result, because the conversion to double can round an integer
        // above 2^53.
        outOfRange(name, rule + ", not " + value.convert<std::string>());
    }
    return result;
}

double JsonArgument::number(const std::string& name, double min, double max) const {
    auto value = findNumber(name, min, max);
    if (!value) {
        missing(name, "a number");
    }
    return *value;
}

std::optional<bool> JsonArgument::findFlag(const std::string& name) const {
    if (!has(name)) {
        return std::nullopt;
    }
    const Poco::Dynamic::Var value = m_object->get(name);
    if (!value.isBoolean()) {
        wrongType(name, "true or false", value);
    }
    return value.extract<bool>();
}

bool JsonArgument::flag(const std::string& name) const {
    auto value = findFlag(name);
    if (!value) {
        missing(name, "true or false");
    }
    return *value;
}

void JsonArgument::missing(const std::string& name, const char* expected) {
    // Shares its error code with wrongType, so only the message tells an absent member from one of
    // the wrong type.
    throw OperationError(ErrorCode::missingField,
                         "member \"" + name + "\" (" + expected + ") is missing");
}

void JsonArgument::wrongType(const std::string& name, const char* expected,
                             const Poco::Dynamic::Var& value) {
    // A member that is null ends here and not in missing(), since has() finds it; the message then
    // says "not null".
    throw OperationError(ErrorCode::missingField, "member \"" + name + "\" must be " + expected +
                                                      ", not " + describe(value));
}

}  // namespace kvz::sim
