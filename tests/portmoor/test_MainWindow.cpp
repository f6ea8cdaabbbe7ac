#include "PortFixture.h"
