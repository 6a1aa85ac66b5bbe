// SipHash against its reference vectors: key 00 01 .. 0f, message the bytes
// 00 01 .. (n-1) for n = 0, 1, 2, ...; each output as its little-endian
// bytes in hexadecimal, the form the reference tables are published in.
#include "common/siphash.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

#include "common/hex.h"

namespace tessaline {
namespace {
namespace siphash_test {

// The key bytes 00 to 07 read as one little-endian word, so byte 00 ends up lowest. The second
// word holds 08 to 0f in the same way.
constexpr std::uint64_t kK0 = 0x0706050403020100ULL;
constexpr std::uint64_t kK1 = 0x0f0e0d0c0b0a0908ULL;

// SipHash-1-3, 64-bit output, messages of 0 to 63 bytes.
constexpr const char* kSip13[] = {
    "dcc40f055801acab", "93ca577df39bf4c9", "4dd4c74d029bcb82", "fbf7dde7b80af88b",
    "2883d388605775cf", "673b53492fd5f9de", "a7229fc5502b0dc5", "4011b19b987d92d3",
    "8e9a298d11959036", "e43d066cb38ea425", "7f09ff92ee85de79", "52c34df9c118c170",
    "a2d9b457b184a378", "a7ff29120c766f30", "345df9c011a15a60", "5699512a6dd820d3",
    "668b907d1add4fcc", "0cd8db639068f29c", "3ee673b49c38fc8f", "1c7d298de59d1ff2",
    "40e0cca6462fdcc0", "44f8452bfeab92b9", "2e8720a39b7bfe7f", "23c1e6da7f0e5a52",
    "8c9c3467b2ae64f4", "79095b702859cd45", "a51399cae3353e3a", "353bde4a4ec71da9",
    "0dd06cef02ed0bfb", "f4e1b14ab43cd988", "63e6c543d6110f54", "bcd1218c1fdd7023",
    "0db6a7166c7b1581", "bff98f7ae5b9544d", "3e752a1f78129f75", "916b18bfbea3a1ce",
    "0662a2add308f52c", "5730c3a32d1c10b6", "a1363aae9674f4b3", "9283107b54576b62",
    "3115e4993236d2c1", "44d91a3f92c17c66", "258813c8fe4f7065", "a64989c2d180f224",
    "6b87f8faed1ccac2", "9621049ffc4b16c2", "23d6b168939c6ea1", "fd14518b9c16fb49",
    "464c07dff843319f", "b386cc1224affdc6", "8f09520ad149af7e", "9a2f299d5513f31c",
    "121ff4a2dd304ac4", "d01ea74389e9fa36", "e6bcf0734cb38f31", "80e9a77036bf7aa2",
    "756d3c24dbc0bcb4", "1315b7fd52d8f823", "088a7da64d5f038f", "48f1e8b7e5d09cd8",
    "ee44a6f7bce6f4f6", "f237180fd89ac5ae", "e094664b15f6b2c3", "a8b3bbb76290199d",
};

// SipHash-2-4, 64-bit output, messages of 0 to 15 bytes.
constexpr const char* kSip24[] = {
    "310e0edd47db6f72", "fd67dc93c539f874", "5a4fa9d909806c0d", "2d7efbd796666785",
    "b7877127e09427cf", "8da699cd64557618", "cee3fe586e46c9cb", "37d1018bf50002ab",
    "6224939a79f5f593", "b0e4a90bdf82009e", "f3b9dd94c5bb5d7a", "a7ad6b22462fb3f4",
    "fbe50e86bc8f1e75", "903d84c02756ea14", "eef27a8e90ca23f7", "e545be4961ca29a1",
};

// Builds the reference message for a length: 3 gives the bytes 00 01 02, and 0 gives an empty
// text. The bytes are pushed one at a time because the first is NUL, which would end a C string.
std::string message_of(std::size_t length) {
  std::string message;
  for (std::size_t i = 0; i < length; ++i) message.push_back(static_cast<char>(i));
  return message;
}

// Takes the lowest byte first, whatever the byte order of the machine: 0x0706050403020100 comes
// out as "0001020304050607". Printing the number directly would reverse the bytes against the
// tables.
std::string le_hex(std::uint64_t word) {
  std::array<std::uint8_t, 8> bytes{};
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<std::uint8_t>(word >> (8 * i));
  return hex_lower(bytes);
}

// The first word comes before the second, each in its own little-endian order, so swapped halves
// fail the comparison too.
std::string le_hex(const SipHash128& hash) {
  return le_hex(hash.first) + le_hex(hash.second);
}

TEST(SipHash, OneThreeMatchesReferenceVectors) {
  // The row index is also the message length, so rows must not be reordered or left out. Lengths 0
  // to 63 reach every possible remainder of the 8-byte blocks the hash works in, several times
  // over.
  for (std::size_t length = 0; length < std::size(kSip13); ++length) {
    EXPECT_EQ(le_hex(siphash13(kK0, kK1, message_of(length))), kSip13[length]) << length;
  }
}

TEST(SipHash, TwoFourMatchesReferenceVectors) {
  for (std::size_t length = 0; length < std::size(kSip24); ++length) {
    EXPECT_EQ(le_hex(siphash24(kK0, kK1, message_of(length))), kSip24[length]) << length;
  }
}

// Only the empty message is checked here, so these two rows rest on the key setup and the final
// rounds rather than on full message blocks.
TEST(SipHash, WideFormsMatchReferenceVectors) {
  EXPECT_EQ(le_hex(siphash13_128(kK0, kK1, "")), "e77ebcb22788a5befd62db6add303001");
  EXPECT_EQ(le_hex(siphash24_128(kK0, kK1, "")), "a3817f04ba25a8e66df67214c7550293");
}

TEST(SipHash, WideFormDiffersFromNarrowAndDependsOnEveryKeyWord) {
  // These 16 bytes fill exactly two blocks, which matters for the last check of this test.
  const std::string path = "/assets/index.js";
  const SipHash128 base = siphash13_128(0, 0xe207de9eb6020399ULL, path);
  EXPECT_NE(base.first, siphash13(0, 0xe207de9eb6020399ULL, path));
  EXPECT_NE(base, siphash13_128(1, 0xe207de9eb6020399ULL, path));
  // The last digit goes from 9 to 8, a change of one bit in the second key word; the check before
  // it changes the first word.
  EXPECT_NE(base, siphash13_128(0, 0xe207de9eb6020398ULL, path));
  // The added NUL looks just like the zero padding of the last block. The two messages still
  // differ because SipHash also puts the length, 16 or 17, into that block.
  EXPECT_NE(base, siphash13_128(0, 0xe207de9eb6020399ULL, path + '\0'));
}

}  // namespace siphash_test
}  // namespace
}  // namespace tessaline
