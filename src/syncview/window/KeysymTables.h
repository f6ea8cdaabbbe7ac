#pragma once
// Characters outside Latin-1 that X11 servers know by keysyms of their own
// (the keysyms that predate the Unicode keysym range).

#include <cstddef>
#include <cstdint>

namespace keysym {
// The X11 keysym of a character, 0 when X11 has none for it.
uint32_t LegacyKeysym(char32_t c);
size_t LegacyKeysymCount();
}
