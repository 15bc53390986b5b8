// Copies of a redundant U-Boot environment as the bootloader and libubootenv
// keep them on flash, for the devices the slot tests and the stream
// benchmark simulate.
#pragma once

#include "image_builder.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace ubootenv
{

// The environment's size (fw_env.config's second field, CONFIG_ENV_SIZE).
inline constexpr uint32_t kEnvSize = 0x2000;

// One copy: CRC-32 of the data, the flag byte, then name=value strings and
// an empty one, padded with zeros to kEnvSize; the rest of its len bytes (an
// erase block) erased.
imgbuild::Bytes env_copy(const std::vector<std::string> &vars, uint8_t flags, size_t len);

} // namespace ubootenv
