#include <gtest/gtest.h>
#include <malloc.h>
#include <sched.h>

#include <barrier>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <thread>
#include <vector>

#include "async_main.h"

namespace korvelServe {
namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kGlibcHeaps = false;
#elif defined(__has_feature)
constexpr bool kGlibcHeaps = !__has_feature(address_sanitizer);
#else
constexpr bool kGlibcHeaps = true;
#endif

std::size_t allowed_cpus() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  return ::sched_getaffinity(0, sizeof allowed, &allowed) == 0 ? static_cast<std::size_t>(CPU_COUNT(&allowed)) : 1;
}

// The heaps glibc's allocator keeps, as malloc_info lists them.
std::size_t heaps() {
  char* text = nullptr;
  std::size_t size = 0;
  std::FILE* out = ::open_memstream(&text, &size);
  ::malloc_info(0, out);
  std::fclose(out);
  std::size_t count = 0;
  for (std::string_view rest(text, size); rest.find("<heap nr=") != std::string_view::npos; ++count)
    rest.remove_prefix(rest.find("<heap nr=") + 1);
  std::free(text);
  return count;
}

// malloc_trim hands back the free top of no heap but the main one, so every heap keeps memory
// resident after a flood: threads started after the runtime's, as the handler pool's are, many
// at once, share the runtime's heaps, an I/O context's and a reactor's a CPU.
TEST(RuntimeHeapsDeathTest, ThreadsStartedLaterShareTheRuntimesHeaps) {
  if (!kGlibcHeaps) GTEST_SKIP() << "the sanitizer's allocator stands in for glibc's heaps";
  EXPECT_EXIT(
      {
        auto runtime = build_runtime();
        const std::size_t runtime_threads = 2 * allowed_cpus();
        std::barrier all_allocated(static_cast<std::ptrdiff_t>(4 * runtime_threads));
        std::vector<std::jthread> handlers;
        for (std::size_t i = 0; i < 4 * runtime_threads; ++i)
          handlers.emplace_back([&] {
            std::vector<char> answer(256 * 1024, 'a');
            all_allocated.arrive_and_wait();
          });
        handlers.clear();
        const std::size_t held = heaps();
        std::fprintf(stderr, "%zu heaps for %zu runtime threads\n", held, runtime_threads);
        std::_Exit(held <= runtime_threads ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace korvelServe
