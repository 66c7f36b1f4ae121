#pragma once

#include <cerrno>
#include <utility>

#include <unistd.h>

// Owns one file descriptor: it is closed when the owner goes, on every way out of a function,
// so no early return or exception can forget it. -1 owns nothing. Header only, so that the
// device simulator uses the same owner without linking anything of the program.
class UniqueFd {
public:
    UniqueFd() noexcept = default;
    explicit UniqueFd(int fd) noexcept : m_fd(fd) {}
    ~UniqueFd() { reset(); }

    UniqueFd(UniqueFd&& other) noexcept : m_fd(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept
    {
        if (this != &other)
            reset(other.release());
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int get() const noexcept { return m_fd; }
    bool valid() const noexcept { return m_fd >= 0; }
    explicit operator bool() const noexcept { return valid(); }

    // Gives the descriptor up without closing it.
    int release() noexcept { return std::exchange(m_fd, -1); }
    // Closes the one held (if any) and takes `fd`; errno is kept as it was.
    void reset(int fd = -1) noexcept
    {
        const int held = std::exchange(m_fd, fd);
        if (held >= 0) {
            const int saved = errno;
            ::close(held);
            errno = saved;
        }
    }

private:
    int m_fd = -1;
};
