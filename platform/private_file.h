// Reading a private file the user hands the program for import: a provider
// API key, a desktop OAuth client, a service token. Such a file may hold
// nothing but a secret, so it must be one the user keeps to themselves:
// the file at the path itself (a link is refused, a FIFO or device never
// blocks the open), then, on the open file, a regular file owned by the
// effective user with no group or other permission bits, of at most
// 8,192 bytes. The checks run on the open descriptor, so a file swapped
// after them is never the one read.
//
// The bytes come back unchanged in a zeroising buffer. Every refusal is the
// caller's one sentence: the user can only choose another file.
//
// Stateless; blocks on the file system, so it belongs on the blocking pool.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "common/result.h"
#include "common/secret.h"
#include "platform/file_io.h"

namespace tessaline::platform::private_file {

inline constexpr std::uint64_t kPrivateFileLimit = 8'192;

Result<SecretBytes> read_private_file(const std::filesystem::path& path, std::string_view refusal,
                                      const file_io::FileIo& files = file_io::system_file_io());

}  // namespace tessaline::platform::private_file
