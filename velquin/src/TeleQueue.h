#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace Velquin {

// A byte ring of 1024 positions with an input and an output position. Equal positions mean empty,
// so it holds at most 1023 bytes; nothing is ever overwritten: put() refuses what does not fit.
class TeleQueue {
public:
    static constexpr std::uint32_t Positions = 1024;
    static constexpr std::uint32_t Capacity = Positions - 1;

    std::uint32_t size() const { return m_in >= m_out ? m_in - m_out : Positions - (m_out - m_in); }
    std::uint32_t room() const { return Capacity - size(); }
    bool empty() const { return m_in == m_out; }
    void clear() { m_in = m_out = 0; }

    // All of `bytes` or nothing.
    bool put(std::span<const std::uint8_t> bytes)
    {
        if (bytes.size() > room())
            return false;
        for (std::uint8_t b : bytes) {
            m_buf[m_in] = b;
            m_in = (m_in + 1) % Positions;
        }
        return true;
    }
    bool take(std::uint8_t& byte)
    {
        if (empty())
            return false;
        byte = m_buf[m_out];
        m_out = (m_out + 1) % Positions;
        return true;
    }
    // Copies up to out.size() bytes from the front without taking them; the count copied.
    std::uint32_t peek(std::span<std::uint8_t> out) const
    {
        std::uint32_t n = 0;
        for (std::uint32_t pos = m_out; n < out.size() && pos != m_in; pos = (pos + 1) % Positions)
            out[n++] = m_buf[pos];
        return n;
    }
    void drop(std::uint32_t count)
    {
        if (count > size())
            count = size();
        m_out = (m_out + count) % Positions;
    }

private:
    std::array<std::uint8_t, Positions> m_buf{};
    std::uint32_t m_in = 0;
    std::uint32_t m_out = 0;
};

} // namespace Velquin
