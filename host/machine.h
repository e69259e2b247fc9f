// The machine the core is bound to in the host build: the virtual PC.
#pragma once

#include "host/virtual_pc.h"

namespace velda {
typedef host::VirtualPc Machine;
}
