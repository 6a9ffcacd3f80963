#pragma once
// The values that cross a connection: null, booleans, 64-bit integers, doubles, UTF-8 strings and
// arrays of values. The message, its arguments and every result are made of these.
#include <cstdint>
#include <string>
#include <vector>

class IPCValue;
using IPCArray = std::vector<IPCValue>;

class IPCValue {
public:
    enum class Kind { Null, Bool, Int, Double, String, Array };

    IPCValue() = default;  // null
    IPCValue(std::nullptr_t) {}
    IPCValue(bool value) : m_kind(Kind::Bool), m_bool(value) {}
    IPCValue(int value) : m_kind(Kind::Int), m_int(value) {}
    IPCValue(long value) : m_kind(Kind::Int), m_int(value) {}
    IPCValue(long long value) : m_kind(Kind::Int), m_int(value) {}
    IPCValue(unsigned value) : m_kind(Kind::Int), m_int(value) {}
    IPCValue(double value) : m_kind(Kind::Double), m_double(value) {}
    IPCValue(std::string value) : m_kind(Kind::String), m_string(std::move(value)) {}
    IPCValue(const char* value) : m_kind(Kind::String), m_string(value ? value : "") {}
    IPCValue(IPCArray value) : m_kind(Kind::Array), m_array(std::move(value)) {}

    Kind kind() const { return m_kind; }
    bool isNull() const { return m_kind == Kind::Null; }
    bool isBool() const { return m_kind == Kind::Bool; }
    bool isInt() const { return m_kind == Kind::Int; }
    bool isDouble() const { return m_kind == Kind::Double; }
    bool isString() const { return m_kind == Kind::String; }
    bool isArray() const { return m_kind == Kind::Array; }

    // The value of that kind; for a value of another kind the empty one (false, 0, "", []).
    bool asBool() const { return m_bool; }
    int64_t asInt() const { return m_int; }
    double asDouble() const { return m_double; }
    const std::string& asString() const { return m_string; }
    const IPCArray& asArray() const { return m_array; }

    bool operator==(const IPCValue& other) const;

    // A readable form for tools and test output: null, true, 42, 1.5, "text", [1, "a"].
    std::string describe() const;

private:
    // Plain members rather than a variant: every one is always initialised.
    Kind m_kind = Kind::Null;
    bool m_bool = false;
    int64_t m_int = 0;
    double m_double = 0;
    std::string m_string;
    IPCArray m_array;
};
