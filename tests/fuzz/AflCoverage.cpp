// Coverage for AFL++ from GCC's -fsanitize-coverage=trace-pc (the AFL++ GCC plugin does not
// load with this GCC build): each basic block reports its address, and consecutive blocks
// mark an edge in AFL's shared map, as AFL's own instrumentation does. Addresses are taken
// relative to the executable, so every run of a target maps the same block to the same slot.
#include <cstdint>

extern "C" {
extern std::uint8_t* __afl_area_ptr;  // AFL++'s runtime: its map, or a dummy before the fork server
extern char __executable_start;       // the linker's start of the executable

namespace {
constexpr std::uintptr_t kMapMask = (1u << 16) - 1;  // AFL's default map size
std::uintptr_t previous_block = 0;                   // the targets run on one thread
}  // namespace

__attribute__((no_sanitize_coverage, no_sanitize("address", "undefined"))) void
__sanitizer_cov_trace_pc() {
  std::uintptr_t block = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0)) -
                         reinterpret_cast<std::uintptr_t>(&__executable_start);
  block = (block ^ (block >> 15)) * 0x2c1b3c6dU;
  block = (block ^ (block >> 12)) & kMapMask;
  __afl_area_ptr[block ^ previous_block]++;
  previous_block = block >> 1;
}
}
