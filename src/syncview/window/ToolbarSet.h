#pragma once
// Which toolbar buttons a connection gets: servers with file transfer get
// its button in place of the options button; a frame narrower than
// kSmallToolbarWidth gets the small button images.

#if defined(SYNCVIEW_PROTOCOL_LAYER)
#error "window code is not part of the protocol, stream or decoder layers"
#endif

#include <QSize>

class FrameWindow;

inline constexpr int kSmallToolbarWidth = 562;
inline constexpr QSize kLargeToolbarIcons{20, 20};
inline constexpr QSize kSmallToolbarIcons{14, 14};

void ApplyToolbarSet(FrameWindow* frame, bool fileTransfer);
