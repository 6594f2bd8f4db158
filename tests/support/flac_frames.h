// The frames of a spool file, to damage them as a disk or a stray write would.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

namespace fixtures {

std::string read_bytes(const std::filesystem::path& file);
void write_bytes(const std::filesystem::path& file, const std::string& bytes);

// Where the spool's frame `number` (4096 samples, 16 kHz mono 16-bit, number below 128) begins:
// its header FF F8 C5 08 <number> <CRC-8>; npos if there is none.
std::size_t spool_frame_at(const std::string& flac, int number);

// Rewrites the header's CRC-8 and the frame's CRC-16 after a change to the frame at `begin`,
// which ends where the next one begins: the frame is then well formed, whatever it says.
void seal_frame(std::string& flac, std::size_t begin, std::size_t end);

}  // namespace fixtures
