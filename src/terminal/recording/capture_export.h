// Portable recording export: a complete recording as a package that opens
// with a passphrase instead of the workspace wrapping key. The package is
// the magic "VWEXP001", a 4-byte big-endian manifest length, the sealed
// manifest (the recording's data key sealed under a PBKDF2 key, with the
// key file's text as associated data) and the recording's event frames
// byte for byte, still sealed under the data key.
//
// Thread-safety: no shared state; both operations block on the file system
// and run on the export task's blocking worker.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "common/result.h"
#include "platform/file_io.h"
#include "src/terminal/recording/capture_records.h"

namespace tessaline::terminal::capture_export {

inline constexpr std::string_view kExportMagic = "VWEXP001";
inline constexpr std::string_view kExportExtension = "vwexp";
inline constexpr std::uint64_t kExportSourceLimit = 67'108'864;
inline constexpr std::uint64_t kExportPackageLimit = kExportSourceLimit + 4096;

// Reads the recording once into memory, validates every frame of that copy
// and builds the package from exactly the validated bytes.
Result<std::vector<std::uint8_t>> export_portable_recording(
    const std::filesystem::path& path, std::span<const std::uint8_t> wrapping_key,
    const capture_records::WrapBinding& binding, std::string_view passphrase,
    RandomSource& random = system_random());

// Writes the package to a new file (0600); an existing file is never opened.
Result<void> write_export_package(
    const std::filesystem::path& destination, std::span<const std::uint8_t> package,
    const platform::file_io::FileIo& files = platform::file_io::system_file_io());

}  // namespace tessaline::terminal::capture_export
