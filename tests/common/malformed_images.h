// Malformed images: each entry spoils an otherwise valid image in one way
// that the image check must refuse before anything is applied. Shared by the
// unit tests, the end-to-end tests and the fuzzers' seed corpus.
#pragma once

#include "image_builder.h"

#include <functional>
#include <ostream>
#include <vector>

namespace corpus
{

constexpr uint32_t kHuge = 0xFFFFFFF0u;

struct Malformed {
    const char *name;
    std::function<void(imgbuild::Image &)> spoil; // adds to or changes the image's blocks
    const char *message;                          // part of the refusal line
};

inline void PrintTo(const Malformed &row, std::ostream *os)
{
    *os << row.name;
}

std::vector<Malformed> malformed_images();

} // namespace corpus
