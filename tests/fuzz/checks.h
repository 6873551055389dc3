#pragma once

// Property checks shared by the libFuzzer entry points and the corpus
// replay test. Each takes arbitrary bytes and returns an empty string when
// every property held, or a description of the first one that failed.

#include <cstddef>
#include <cstdint>
#include <string>

namespace velloro::fuzz {

// Drives a Wire::Reassembler with chunks and resets cut from the input and
// compares every feed() against an independent decoder of the same stream.
std::string checkReassembler(const std::uint8_t *data, std::size_t size);

// Writes the input as the add-on's configuration file and checks what
// readAddonPort() makes of it against the rules for "port".
std::string checkAddonConfig(const std::uint8_t *data, std::size_t size);

// Reads the input as the add-on's answer, whole and cut into pieces, and
// checks that both readings agree and that nothing is read that did not come.
std::string checkHttpResponse(const std::uint8_t *data, std::size_t size);

}  // namespace velloro::fuzz
