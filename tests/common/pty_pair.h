// Pseudo-terminal pairs for the serial-port tests.
#ifndef TESTS_COMMON_PTY_PAIR_H
#define TESTS_COMMON_PTY_PAIR_H

#include <termios.h>

#include <cstdint>
#include <string>
#include <vector>

// A pseudo-terminal master with its slave opened (O_RDWR | O_NOCTTY). The
// slave stands in for a serial device: settings are applied on it and read
// back from it. Both descriptors close with the object.
class PtyPair
{
public:
    PtyPair() = default;
    ~PtyPair();
    PtyPair(const PtyPair &) = delete;
    PtyPair &operator=(const PtyPair &) = delete;

    // Opens the pair; false (with error() telling why) when it cannot.
    bool open();
    const std::string &error() const { return error_; }

    int master() const { return master_; }
    int slave() const { return slave_; }
    const std::string &slave_path() const { return slave_path_; }

    // The slave's current settings (tcgetattr on the slave).
    termios slave_settings() const;
    // Applies settings to the slave; false when tcsetattr fails.
    bool set_slave_settings(const termios &t) const;

    // Reads from the master until `want` bytes arrived or `timeout_ms` passed
    // without any byte; returns what arrived.
    std::vector<uint8_t> read_master(size_t want, int timeout_ms = 2000) const;
    // Bytes waiting to be read on the slave's input queue.
    int slave_pending() const;

private:
    int master_ = -1;
    int slave_ = -1;
    std::string slave_path_;
    std::string error_;
};

#endif
