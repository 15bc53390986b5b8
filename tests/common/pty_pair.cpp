/*
 * Opens a pseudo-terminal master and its slave, keeping both descriptors for the object's life.
 * Tests then read and change the slave's terminal settings, read bytes from the master and ask how
 * much input waits on the slave. open() must succeed before the other calls, which use the
 * descriptors as they stand.
 */
#include "pty_pair.h"

#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>

PtyPair::~PtyPair()
{
    if (slave_ >= 0)
        close(slave_);
    if (master_ >= 0)
        close(master_);
}

bool PtyPair::open()
{
    // Each failing step returns false with error_ set but leaves any descriptor already opened in
    // place; the destructor closes it.
    master_ = posix_openpt(O_RDWR | O_NOCTTY);
    if (master_ < 0) {
        error_ = std::string("posix_openpt: ") + strerror(errno);
        return false;
    }
    if (grantpt(master_) != 0 || unlockpt(master_) != 0) {
        error_ = std::string("grantpt/unlockpt: ") + strerror(errno);
        return false;
    }
    const char *name = ptsname(master_);
    if (name == nullptr) {
        error_ = std::string("ptsname: ") + strerror(errno);
        return false;
    }
    slave_path_ = name;
    slave_ = ::open(name, O_RDWR | O_NOCTTY);
    if (slave_ < 0) {
        error_ = "open " + slave_path_ + ": " + strerror(errno);
        return false;
    }
    return true;
}

termios PtyPair::slave_settings() const
{
    termios t{};
    tcgetattr(slave_, &t);
    return t;
}

bool PtyPair::set_slave_settings(const termios &t) const
{
    return tcsetattr(slave_, TCSANOW, &t) == 0;
}

std::vector<uint8_t> PtyPair::read_master(size_t want, int timeout_ms) const
{
    std::vector<uint8_t> got;
    // poll waits up to timeout_ms for each chunk, so the timeout restarts after every read; reads
    // take up to 256 bytes, so more than want may come back.
    while (got.size() < want) {
        pollfd p{master_, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) <= 0)
            break;
        uint8_t buf[256];
        ssize_t n = read(master_, buf, sizeof buf);
        if (n <= 0)
            break;
        got.insert(got.end(), buf, buf + n);
    }
    return got;
}

int PtyPair::slave_pending() const
{
    // Stays -1 when the ioctl does not fill it in.
    int n = -1;
    ioctl(slave_, FIONREAD, &n);
    return n;
}
