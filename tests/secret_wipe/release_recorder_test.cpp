// The replaced global allocation functions behind ReleaseWatch, and the
// checks that the watch sees what it must: an ordinary string that is freed
// with a secret in it is caught; the program's wiping buffers are not.
#include "tests/secret_wipe/release_recorder.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <new>
#include <string>

#include "common/secret.h"

namespace {
namespace release_recorder_test {

// Replaces the program's global allocation functions so that freed blocks can be searched for
// registered secrets. The operator new forms go to malloc, and the operator delete forms go
// through release(), which counts and scans a block only while g_watching is set, then frees it.
// ReleaseWatch fills the shared globals, switches the scan on for its lifetime and reads the
// counters back. The secrets sit in fixed static arrays, so neither registering nor scanning them
// allocates or re-enters these operators.
struct Secret {
  char bytes[256];
  std::size_t size = 0;
};

std::atomic<bool> g_watching{false};
Secret g_secrets[4];
std::size_t g_secret_count = 0;
std::atomic<std::size_t> g_unwiped{0};
std::atomic<std::size_t> g_released{0};

void* allocate(std::size_t size) {
  // malloc(0) may return null, but operator new must return a non-null pointer, so a request for 0
  // bytes becomes 1.
  void* block = std::malloc(size == 0 ? 1 : size);
  if (block == nullptr) throw std::bad_alloc();
  return block;
}

bool holds_a_secret(const void* block, std::size_t size) {
  for (std::size_t i = 0; i < g_secret_count; ++i) {
    const Secret& secret = g_secrets[i];
    // The size test skips blocks too short to hold the secret: a 16-byte block can't contain a
    // 30-byte one.
    if (size >= secret.size && memmem(block, size, secret.bytes, secret.size) != nullptr)
      return true;
  }
  return false;
}

void release(void* block, std::size_t size) noexcept {
  if (block == nullptr) return;
  // The acquire load pairs with the release store in the constructor, so a thread that sees true
  // also sees the secrets and their count.
  if (g_watching.load(std::memory_order_acquire)) {
    g_released.fetch_add(1, std::memory_order_relaxed);
    if (holds_a_secret(block, size)) g_unwiped.fetch_add(1, std::memory_order_relaxed);
  }
  std::free(block);
}

void release(void* block) noexcept {
  // Unsized delete isn't told the length, so the allocator's usable size is searched, which can
  // exceed the size requested.
  if (block != nullptr) release(block, malloc_usable_size(block));
}

}  // namespace release_recorder_test
}  // namespace

void* operator new(std::size_t size) {
  return release_recorder_test::allocate(size);
}
void* operator new[](std::size_t size) {
  return release_recorder_test::allocate(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return std::malloc(size == 0 ? 1 : size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return std::malloc(size == 0 ? 1 : size);
}
void operator delete(void* block) noexcept {
  release_recorder_test::release(block);
}
void operator delete[](void* block) noexcept {
  release_recorder_test::release(block);
}
void operator delete(void* block, std::size_t size) noexcept {
  release_recorder_test::release(block, size);
}
void operator delete[](void* block, std::size_t size) noexcept {
  release_recorder_test::release(block, size);
}
void operator delete(void* block, const std::nothrow_t&) noexcept {
  release_recorder_test::release(block);
}
void operator delete[](void* block, const std::nothrow_t&) noexcept {
  release_recorder_test::release(block);
}

namespace tessaline::test_support {

ReleaseWatch::ReleaseWatch(std::initializer_list<std::string_view> secrets) {
  ::release_recorder_test::g_secret_count = 0;
  for (std::string_view secret : secrets) {
    if (::release_recorder_test::g_secret_count == std::size(::release_recorder_test::g_secrets))
      break;
    ::release_recorder_test::Secret& slot =
        ::release_recorder_test::g_secrets[::release_recorder_test::g_secret_count++];
    // A longer secret is cut to the slot: one of 300 bytes is matched by its first 256.
    slot.size = std::min(secret.size(), sizeof slot.bytes);
    std::memcpy(slot.bytes, secret.data(), slot.size);
  }
  ::release_recorder_test::g_unwiped.store(0);
  ::release_recorder_test::g_released.store(0);
  ::release_recorder_test::g_watching.store(true, std::memory_order_release);
}

// Only the scan stops; the counters keep their values until the next watch resets them.
ReleaseWatch::~ReleaseWatch() {
  ::release_recorder_test::g_watching.store(false, std::memory_order_release);
}

std::size_t ReleaseWatch::unwiped() const {
  return ::release_recorder_test::g_unwiped.load();
}
std::size_t ReleaseWatch::released() const {
  return ::release_recorder_test::g_released.load();
}

namespace {
namespace release_recorder_test {

constexpr std::string_view kSecret = "watched-secret-0f3a9c7e51d2b84";

TEST(SecretWipeRecorder, SeesAStringFreedWithTheSecret) {
  ReleaseWatch watch({kSecret});
  {
    const std::string copy(kSecret);
    // Without this use of the pointer, the compiler could drop the unused string together with its
    // new and delete, leaving nothing to count.
    asm volatile("" : : "g"(copy.data()) : "memory");  // the copy is made and freed
  }
  EXPECT_EQ(watch.unwiped(), 1u);
}

TEST(SecretWipeRecorder, WipingBuffersReleaseNothing) {
  ReleaseWatch watch({kSecret});
  {
    SecretString text(kSecret);
    text.append(std::string_view("and more to grow the buffer past its first size"));
    SecretBytes bytes(kSecret.begin(), kSecret.end());
    bytes.resize(4'096);
  }
  // Shows that blocks really were released, so the zero below isn't met by an idle watch.
  EXPECT_GE(watch.released(), 2u);
  EXPECT_EQ(watch.unwiped(), 0u);
}

}  // namespace release_recorder_test
}  // namespace
}  // namespace tessaline::test_support
