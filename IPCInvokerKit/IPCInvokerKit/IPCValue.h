#pragma once
// The values that cross a connection: null, booleans, 64-bit integers, doubles, UTF-8 strings and
// arrays of values. The message, its arguments and every result are made of these.
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

class IPCValue;
using IPCArray = std::vector<IPCValue>;

class IPCValue {
public:
    enum class Kind { Null, Bool, Int, Double, String, Array };

    IPCValue() = default;  // null
    IPCValue(std::nullptr_t) {}
    IPCValue(bool value) : m_value(value) {}
    IPCValue(int value) : m_value(static_cast<int64_t>(value)) {}
    IPCValue(long value) : m_value(static_cast<int64_t>(value)) {}
    IPCValue(long long value) : m_value(static_cast<int64_t>(value)) {}
    IPCValue(unsigned value) : m_value(static_cast<int64_t>(value)) {}
    IPCValue(double value) : m_value(value) {}
    IPCValue(std::string value) : m_value(std::move(value)) {}
    IPCValue(const char* value) : m_value(std::string(value ? value : "")) {}
    IPCValue(IPCArray value) : m_value(std::move(value)) {}

    Kind kind() const { return static_cast<Kind>(m_value.index()); }
    bool isNull() const { return kind() == Kind::Null; }
    bool isBool() const { return kind() == Kind::Bool; }
    bool isInt() const { return kind() == Kind::Int; }
    bool isDouble() const { return kind() == Kind::Double; }
    bool isString() const { return kind() == Kind::String; }
    bool isArray() const { return kind() == Kind::Array; }

    // Only for a value of that kind (check first).
    bool asBool() const { return std::get<bool>(m_value); }
    int64_t asInt() const { return std::get<int64_t>(m_value); }
    double asDouble() const { return std::get<double>(m_value); }
    const std::string& asString() const { return std::get<std::string>(m_value); }
    const IPCArray& asArray() const { return std::get<IPCArray>(m_value); }

    bool operator==(const IPCValue& other) const { return m_value == other.m_value; }

    // A readable form for tools and test output: null, true, 42, 1.5, "text", [1, "a"].
    std::string describe() const;

private:
    std::variant<std::monostate, bool, int64_t, double, std::string, IPCArray> m_value;
};
