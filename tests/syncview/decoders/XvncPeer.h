#include "../support/XvncPeer.h"  // moved to the shared test support
