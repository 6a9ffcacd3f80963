/*
 * Compares values and renders them as text, both by switching on the kind and descending into
 * arrays element by element.
 */
#include "IPCValue.h"

#include <cstdio>

bool IPCValue::operator==(const IPCValue& other) const
{
    // Kinds are not converted: the integer 1 differs from the double 1.0.
    if (m_kind != other.m_kind)
        return false;
    switch (m_kind) {
    case Kind::Null:
        return true;
    case Kind::Bool:
        return m_bool == other.m_bool;
    case Kind::Int:
        return m_int == other.m_int;
    case Kind::Double:
        // Ordinary double comparison, so a value holding NaN is not equal even to itself.
        return m_double == other.m_double;
    case Kind::String:
        return m_string == other.m_string;
    case Kind::Array:
        return m_array == other.m_array;
    }
    return false;
}

std::string IPCValue::describe() const
{
    switch (kind()) {
    case Kind::Null:
        return "null";
    case Kind::Bool:
        return asBool() ? "true" : "false";
    case Kind::Int:
        return std::to_string(asInt());
    case Kind::Double: {
        char text[64];
        // 17 significant digits let a double be read back exactly, at the cost of 0.1 showing as
        // 0.10000000000000001. A whole 2.0 prints as 2, like an integer.
        snprintf(text, sizeof text, "%.17g", asDouble());
        return text;
    }
    case Kind::String: {
        std::string out = "\"";
        // Unsigned, so that UTF-8 bytes from 0x80 up do not turn negative and fall into the
        // control-character branch.
        for (unsigned char c : asString()) {
            if (c == '"' || c == '\\') {
                out += '\\';
                out += static_cast<char>(c);
            } else if (c == '\n') {
                out += "\\n";
            } else if (c < 0x20) {
                char escape[8];
                snprintf(escape, sizeof escape, "\\u%04x", c);
                out += escape;
            } else {
                out += static_cast<char>(c);
            }
        }
        return out + "\"";
    }
    case Kind::Array: {
        std::string out = "[";
        for (size_t i = 0; i < asArray().size(); ++i)
            out += (i ? ", " : "") + asArray()[i].describe();
        return out + "]";
    }
    }
    return "null";
}
