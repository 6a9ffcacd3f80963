/*
 * Turns values into tagged bytes and back. Encoding appends recursively to one string whose total
 * size is checked at the end; decoding moves a bounds-checked Reader over the payload and accepts
 * it only if one value uses it up. Both directions apply the same limits on size, nesting and
 * UTF-8, so what Encode produces also passes Decode's checks. A sender uses EncodeFrame, while a
 * receiver passes the header to FrameLength and then the payload to Decode.
 */
#include "IPCWire.h"

#include <cstring>

#include "Utf8.h"

namespace ipcwire {
namespace {

// Lowest byte first, whatever the host's byte order: 258 is written as 02 01 00 00.
void PutU32(std::string& out, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        out += static_cast<char>((v >> (8 * i)) & 0xff);
}

void PutU64(std::string& out, uint64_t v)
{
    for (int i = 0; i < 8; ++i)
        out += static_cast<char>((v >> (8 * i)) & 0xff);
}

// On failure `out` may hold a half-written value, so the caller has to discard it. `depth` is the
// number of arrays around `value`.
bool EncodeInto(const IPCValue& value, int depth, std::string& out)
{
    // Stops a large array soon after it passes the limit; the exact check is in Encode.
    if (out.size() > kMaxFrame)
        return false;
    switch (value.kind()) {
    case IPCValue::Kind::Null:
        out += 'N';
        return true;
    case IPCValue::Kind::Bool:
        out += value.asBool() ? 'T' : 'F';
        return true;
    case IPCValue::Kind::Int:
        out += 'I';
        PutU64(out, static_cast<uint64_t>(value.asInt()));
        return true;
    case IPCValue::Kind::Double: {
        uint64_t bits;
        const double d = value.asDouble();
        // Copies the bit pattern rather than converting the number, so 1.5 keeps its fraction.
        std::memcpy(&bits, &d, sizeof bits);
        out += 'D';
        PutU64(out, bits);
        return true;
    }
    case IPCValue::Kind::String: {
        const std::string& s = value.asString();
        // The size test also ensures that the cast to 32 bits below loses nothing.
        if (s.size() > kMaxFrame || !IsValidUtf8(s))
            return false;
        out += 'S';
        PutU32(out, static_cast<uint32_t>(s.size()));
        out += s;
        return true;
    }
    case IPCValue::Kind::Array: {
        // The outermost array has depth 0, so the eighth level has depth 7 and passes, and a ninth
        // is refused. Scalars inside the eighth are still allowed.
        if (depth >= kMaxDepth || value.asArray().size() > kMaxFrame)
            return false;
        out += 'A';
        PutU32(out, static_cast<uint32_t>(value.asArray().size()));
        for (const IPCValue& element : value.asArray())
            if (!EncodeInto(element, depth + 1, out))
                return false;
        return true;
    }
    }
    return false;
}

// A cursor over borrowed bytes, which must outlive it. Each read checks what is left first, and a
// failed read leaves the position unchanged.
class Reader {
public:
    explicit Reader(std::string_view data) : m_data(data) {}
    bool done() const { return m_at == m_data.size(); }
    size_t left() const { return m_data.size() - m_at; }
    bool byte(unsigned char& b)
    {
        if (left() < 1)
            return false;
        b = static_cast<unsigned char>(m_data[m_at++]);
        return true;
    }
    bool u32(uint32_t& v)
    {
        if (left() < 4)
            return false;
        v = 0;
        // The cast to unsigned char prevents sign extension: a byte 0xff would otherwise set all
        // the higher bits too.
        for (int i = 0; i < 4; ++i)
            v |= static_cast<uint32_t>(static_cast<unsigned char>(m_data[m_at + i])) << (8 * i);
        m_at += 4;
        return true;
    }
    bool u64(uint64_t& v)
    {
        if (left() < 8)
            return false;
        v = 0;
        for (int i = 0; i < 8; ++i)
            v |= static_cast<uint64_t>(static_cast<unsigned char>(m_data[m_at + i])) << (8 * i);
        m_at += 8;
        return true;
    }
    bool bytes(size_t n, std::string_view& out)
    {
        if (left() < n)
            return false;
        // A view into the payload, not a copy; DecodeValue makes its own string from it.
        out = m_data.substr(m_at, n);
        m_at += n;
        return true;
    }

private:
    std::string_view m_data;
    size_t m_at = 0;
};

bool DecodeValue(Reader& in, int depth, IPCValue& out)
{
    unsigned char tag;
    if (!in.byte(tag))
        return false;
    switch (tag) {
    case 'N':
        out = IPCValue();
        return true;
    case 'F':
        out = IPCValue(false);
        return true;
    case 'T':
        out = IPCValue(true);
        return true;
    case 'I': {
        uint64_t v;
        if (!in.u64(v))
            return false;
        out = IPCValue(static_cast<long long>(v));
        return true;
    }
    case 'D': {
        uint64_t bits;
        if (!in.u64(bits))
            return false;
        double d;
        std::memcpy(&d, &bits, sizeof d);
        out = IPCValue(d);
        return true;
    }
    case 'S': {
        uint32_t n;
        std::string_view text;
        if (!in.u32(n) || !in.bytes(n, text) || !IsValidUtf8(text))
            return false;
        out = IPCValue(std::string(text));
        return true;
    }
    case 'A': {
        uint32_t count;
        // Testing the count before reserve() stops a short payload from claiming a huge array: a
        // count of 1,000,000 with 10 bytes left is refused.
        if (depth >= kMaxDepth || !in.u32(count) || count > in.left())  // every value takes a byte at least
            return false;
        IPCArray elements;
        elements.reserve(count);
        for (uint32_t i = 0; i < count; ++i) {
            IPCValue element;
            if (!DecodeValue(in, depth + 1, element))
                return false;
            elements.push_back(std::move(element));
        }
        out = IPCValue(std::move(elements));
        return true;
    }
    default:
        return false;
    }
}

}  // namespace

std::optional<std::string> Encode(const IPCValue& value)
{
    std::string out;
    // The final size test is needed because a string of exactly kMaxFrame bytes passes EncodeInto,
    // yet its tag and length add 5 bytes.
    if (!EncodeInto(value, 0, out) || out.empty() || out.size() > kMaxFrame)
        return std::nullopt;
    return out;
}

std::optional<std::string> EncodeFrame(const IPCValue& value)
{
    std::optional<std::string> payload = Encode(value);
    if (!payload)
        return std::nullopt;
    std::string frame;
    // The length leaves out its own four bytes: a null value gives 01 00 00 00 followed by 'N'.
    PutU32(frame, static_cast<uint32_t>(payload->size()));
    return frame + *payload;
}

std::optional<IPCValue> Decode(std::string_view payload)
{
    if (payload.empty() || payload.size() > kMaxFrame)
        return std::nullopt;
    Reader in(payload);
    IPCValue value;
    // Leftover bytes are an error, so "NN" is refused although its first byte is a valid value.
    if (!DecodeValue(in, 0, value) || !in.done())
        return std::nullopt;
    return value;
}

std::optional<uint32_t> FrameLength(const unsigned char header[4])
{
    // Each byte is widened before shifting, since 0x80 or more shifted by 24 would not fit a
    // signed int.
    const uint32_t n = static_cast<uint32_t>(header[0]) | (static_cast<uint32_t>(header[1]) << 8) |
                       (static_cast<uint32_t>(header[2]) << 16) | (static_cast<uint32_t>(header[3]) << 24);
    if (n < 1 || n > kMaxFrame)
        return std::nullopt;
    return n;
}

bool IsValidUtf8(std::string_view text) { return platform::IsValidUtf8(text); }

}  // namespace ipcwire
