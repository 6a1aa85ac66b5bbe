#include "platform/private_file.h"

#include <sys/stat.h>
#include <unistd.h>

namespace tessaline::platform::private_file {

Result<SecretBytes> read_private_file(const std::filesystem::path& path, std::string_view refusal,
                                      const file_io::FileIo& files) {
  const auto refused = [&] { return fail(std::string(refusal)); };
  auto file = files.open_regular_for_read(path, kPrivateFileLimit, file_io::Links::refuse);
  if (!file) return refused();
  struct stat info {};
  if (::fstat(file->fd(), &info) != 0) return refused();
  if (info.st_uid != ::geteuid()) return refused();
  if ((info.st_mode & (S_IRWXG | S_IRWXO)) != 0) return refused();
  // One byte past the limit tells a file that grew since the open from one
  // that ends at it.
  SecretBytes bytes(kPrivateFileLimit + 1);
  auto read = file->read_up_to(bytes);
  if (!read || *read > kPrivateFileLimit) return refused();
  bytes.resize(*read);
  return bytes;
}

}  // namespace tessaline::platform::private_file
