#pragma once
// Memory bounds hold for the programs as users run them. Under the address
// sanitizer every block is padded and freed memory is held back, so resident
// sizes say nothing about the programs' own use and are not checked there.

namespace testsupport {

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kMemoryFiguresMeaningful = false;
#else
inline constexpr bool kMemoryFiguresMeaningful = true;
#endif

}  // namespace testsupport
