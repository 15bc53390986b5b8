// Copies of a redundant U-Boot environment (uboot_env.h).
#include "uboot_env.h"

#include <zlib.h>

#include <algorithm>

namespace ubootenv
{

// The data area is kEnvSize less the five header bytes; its zero fill gives each string its
// terminator and the list its closing empty string.
imgbuild::Bytes env_copy(const std::vector<std::string> &vars, uint8_t flags, size_t len)
{
    imgbuild::Bytes data(kEnvSize - 5, 0);
    size_t at = 0;
    for (const std::string &v : vars) {
        std::copy(v.begin(), v.end(), data.begin() + static_cast<long>(at));
        // The extra byte skips the terminator: "a=1" fills bytes 0 to 2, so the next string starts
        // at 4.
        at += v.size() + 1;
    }
    const uLong crc = crc32(0, data.data(), static_cast<uInt>(data.size()));
    imgbuild::Bytes copy(len, 0xFF);
    // The CRC is stored lowest byte first.
    for (int k = 0; k < 4; k++)
        copy[static_cast<size_t>(k)] = static_cast<uint8_t>(crc >> (8 * k));
    copy[4] = flags;
    std::copy(data.begin(), data.end(), copy.begin() + 5);
    return copy;
}

} // namespace ubootenv
